// The main of every test program.  A test sees only what it sets up itself: the variables of
// an installed Tally are taken out of the environment before any test runs, so neither the
// tests nor the programs they start read them from the shell that ran the tests.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/installation_variables.h"

int main(int argc, char** argv)
{
    for (const char* name : tally::installation_variables) unsetenv(name);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
