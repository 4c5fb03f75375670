// The environment variables that find and configure an installed Tally: the server the
// library binds to and how long it waits for one, where the network's broker is, tallyd's arguments
// and the form of date texts.  Tests start without them, so that a shell where Tally serves changes
// nothing they see.
#pragma once

namespace tally {

inline constexpr const char* installation_variables[] = {
    "TALLY_SERVER",     "TALLY_TIMEOUT", "OKRA_KVR_GLB_SITE",
    "OKRA_KVR_GLB_OBJ", "TALLYD$ARGS",   "OKRALS_DATE_FORMAT_OLD"};

}  // namespace tally
