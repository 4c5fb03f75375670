/* The Tally client library: what a licensed application links to obtain, keep and give back
 * license tokens from a Tally server.
 *
 * A server is reached through a handle (tally_open).  A request names the vendor (its UUID),
 * the product number and the version; a grant comes back with its id, which the application
 * keeps to check in and to release.
 *
 * Checking in.  A grant carries the check-in interval given at request time.  A holder that
 * has not checked in for that long is stale: its tokens may be taken back whenever another
 * client finds none free, and its next check-in is refused with "License is no longer granted
 * to this user".  Call tally_check_in at least once per interval; once every third of it
 * leaves room for a lost packet and the retries of a slow network.  Waiting in a queue is the
 * same: poll (tally_wait_status) at least every 120 seconds or lose the place.
 *
 * Failures.  Every function returns a status: 0 for success, otherwise a status value whose
 * text tally_status_text gives.  Statuses 0x1D01xxxx come from the server, 0x1D02xxxx from
 * this library, 0x1C01xxxx from the remote-call runtime (for example "communications
 * failure" when the server does not answer), 0x1002xxxx from looking up a host name.  Wrong
 * arguments are refused with "Bad parameter" (or "Not bound to any server" for a NULL
 * server) before anything is sent.
 *
 * Threads.  The library serialises its calls: a handle may be used from any thread, one call
 * at a time.  It installs no signal handlers.
 */
#ifndef TALLY_H
#define TALLY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t tally_status;

/* One binding to one server. */
typedef struct tally_server tally_server;

/* A vendor id or job id: the 16 bytes of a UUID in their stored order. */
typedef struct tally_uuid {
    unsigned char bytes[16];
} tally_uuid;

/* Texts of a UUID: "%08lx%04x.%02x.%02x.%02x.%02x.%02x.%02x.%02x.%02x", 36 characters. */
#define TALLY_UUID_TEXT 37
/* 0 when text is a UUID in that form. */
tally_status tally_uuid_parse(const char* text, tally_uuid* out);
void tally_uuid_format(const tally_uuid* id, char out[TALLY_UUID_TEXT]);

/* The text of a status ("No licenses available", ...), into buffer; returns buffer. */
const char* tally_status_text(tally_status status, char* buffer, size_t size);

/* Binds to a server named "host" or "host:port" (IPv4), or to a list of such names separated
 * by commas ("tally-a:2400,tally-b:2400", at most 8), tried in turn.  NULL or "" means
 * $TALLY_SERVER, or with that unset the servers this host and the location brokers know.
 *
 * A name without a port is found on its host: this host's server through the port file it
 * keeps (TALLY_PORT_FILE), another host's through that host's location broker.  With no
 * server named, this host's server comes first, then those the network's broker lists (when
 * a site list says where it is: the library never broadcasts on its own); loopback entries of
 * other hosts are skipped.  "Tally server not found" when none is found.  Binding sends
 * nothing, except to ask the brokers.
 *
 * Rebinding.  A binding follows its servers: one found through the port file goes to the
 * port the file names at each call (the server takes a new one at each start).  When a
 * server does not answer within the time limit (tally_set_timeout), or a call is about a
 * vendor the server does not hold ("No such vendor"), the call goes to the next server the
 * binding may use: the next of the list, this host's server and the brokers' (those of the
 * vendor first asked for), the named host's broker again; at most 4 servers per call.  The
 * binding stays with the server that answered.  Calls that change vendors, products or the
 * log are made only with the server the binding is with.  A call that no server answered ends with
 * "communications failure"; tally_server_address names the last server tried.
 *
 * Grants that move.  When the server that now answers a check-in does not know the grant
 * and another server (or this one before it restarted) had granted it, the library asks this
 * one for the same again (the request as first sent) and, when granted, returns
 * TALLY_GRANT_MOVED with the new grant in *grant.  A release goes to the server the binding
 * is with now (or the next one named, or this host's), asking no broker, so that a holder on
 * its way out is never held up by them. */
#define TALLY_PORT_FILE "/var/tally/tallyd.port"
tally_status tally_open(const char* server, tally_server** out);
void tally_close(tally_server* server);

/* How long a call waits for one server before the next is tried: the default is
 * TALLY_DEFAULT_TIMEOUT_MS, or $TALLY_TIMEOUT seconds (1 to 3600) when set at tally_open; ms 0
 * restores the default. */
#define TALLY_DEFAULT_TIMEOUT_MS 5000u
tally_status tally_set_timeout(tally_server* server, uint32_t ms);

/* The server the binding is with, or was last tried: "name a.b.c.d:port" when it was named
 * by a host name, "a.b.c.d:port" when named by its address or listed by the brokers; "" for
 * NULL.  Returns buffer. */
const char* tally_server_address(tally_server* server, char* buffer, size_t size);

/* The status of a check-in whose grant moved to another server (not a failure). */
#define TALLY_GRANT_MOVED 0x1D02000Du

/* A license server as the location brokers announce it. */
typedef struct tally_server_entry {
    char name[64];       /* "host:port", as tally_open takes it */
    char annotation[65]; /* what the server announces: "TLY[2.0]: vendor name", ... */
    tally_uuid vendor;   /* the vendor the entry is for; all zero for the server itself */
} tally_server_entry;

/* The license servers the network's location broker knows: those that serve the vendor, or
 * with vendor NULL every license server (one entry per server address); as many as
 * capacity, *count how many were filled.  The broker is found through the sites of
 * $OKRA_KVR_GLB_SITE or /etc/kvr/glb_site.txt, else by broadcast.  "can't reach location
 * server" when none answers; 0 with *count 0 when it knows none. */
tally_status tally_find_servers(const tally_uuid* vendor, tally_server_entry* servers,
                                size_t capacity, size_t* count);

/* License types. */
#define TALLY_CONCURRENT 0u
#define TALLY_USE_ONCE 2u
#define TALLY_COMPOUND 3u /* records a compound request draws on; never granted by type */

/* The longest version (characters). */
#define TALLY_VERSION_MAX 11
/* The longest name (characters): of a vendor, of a product, and the user, host or display
 * name a grant records. */
#define TALLY_NAME_MAX 31
/* The longest annotation of a license record (characters). */
#define TALLY_ANNOTATION_MAX 82

/* What a request asks for.  Texts may be NULL: user_name defaults to the login name,
 * host_name to this host's name, display to "", text to "". */
typedef struct tally_request {
    tally_uuid vendor;
    uint32_t product;
    const char* version;
    int32_t tokens;          /* how many; at least 1 */
    uint32_t type;           /* TALLY_CONCURRENT or TALLY_USE_ONCE */
    uint32_t check_interval; /* seconds; 0 gives TALLY_DEFAULT_CHECK_INTERVAL */
    const char* user_name;
    const char* host_name;
    const char* display;
    const char* text; /* carried into the server's log */
    tally_uuid job;   /* all zero: none */
} tally_request;

#define TALLY_DEFAULT_CHECK_INTERVAL 300u

/* A grant, or a place in a queue. */
typedef struct tally_grant {
    tally_uuid vendor;
    uint32_t product;
    char version[TALLY_VERSION_MAX + 1];
    uint64_t id;       /* the grant's id; while queued, the wait entry's */
    int queued;        /* 1 while waiting in the queue */
    uint32_t wait_pos; /* 1-based place in the product's queue, while queued */
    uint32_t check_interval;
    uint32_t date_info; /* the server's day number */
    double server_time; /* the server's clock, seconds since 1970, at the reply */
    char annotation[TALLY_ANNOTATION_MAX + 1]; /* the license record's annotation */
} tally_grant;

/* Dates.  A license record may carry a start and an expiry (time stamps; a date is the UTC
 * midnight that begins it), which the server does not enforce.  The library does: a grant of a
 * version none of whose records of the request's type is in its dates now (by the server's
 * clock: from its start, up to but not including its expiry) is given back at once, and the
 * call fails with TALLY_LICENSE_NOT_STARTED or TALLY_LICENSE_EXPIRED.  That takes a listing
 * of the vendor's records after a grant, kept by the handle for a minute per version (records
 * added or deleted meanwhile count from the next listing); when the listing fails, the grant
 * stands. */
#define TALLY_LICENSE_NOT_STARTED 0x1D02000Eu
#define TALLY_LICENSE_EXPIRED 0x1D02000Fu

/* The type that stands for every type a grant draws on (all but TALLY_COMPOUND). */
#define TALLY_ANY_GRANTED_TYPE 0xFFFFFFFFu

/* The dates the version's records of that type give together: *start the earliest start,
 * *expiry the latest expiry; 0 for none (a record without a start or without an expiry makes
 * that bound 0, and so does a version that has no record).  The handle keeps them for a minute,
 * as it keeps those a grant is checked against. */
tally_status tally_license_dates(tally_server* server, const tally_uuid* vendor, uint32_t product,
                                 const char* version, uint32_t type, uint32_t* start,
                                 uint32_t* expiry);

/* Asks for tokens; fails with "No licenses available" (or "Other users are waiting") when
 * none can be granted now. */
tally_status tally_request_license(tally_server* server, const tally_request* request,
                                   tally_grant* grant);

/* Asks for tokens and joins the queue when none are free: returns 0 with grant->queued 1 and
 * its place; poll with tally_wait_status. */
tally_status tally_request_or_queue(tally_server* server, const tally_request* request,
                                    tally_grant* grant);

/* Polls a queued request: 0 when it is now granted (grant->queued 0, grant->id the grant's
 * id), "Still waiting for a license" with the current place, "Wait entry deleted" when the
 * place was lost (grant->queued and grant->id are then 0).  "Not waiting in any queue" for a
 * grant that is not queued. */
tally_status tally_wait_status(tally_server* server, tally_grant* grant);

/* Leaves the queue. */
tally_status tally_wait_remove(tally_server* server, const tally_grant* grant);

/* Requests, queues when nothing is free, and polls every poll_seconds (0: 10) until granted
 * (at most 60: a place not polled for 120 seconds is lost) until granted or until
 * timeout_seconds have passed (0: no limit); on time-out the place is given up and the status
 * is "Still waiting for a license".  No lock of the library is held while it sleeps.  progress,
 * when not NULL, is called after each poll with the current place. */
tally_status tally_request_and_wait(tally_server* server, const tally_request* request,
                                    tally_grant* grant, unsigned poll_seconds,
                                    unsigned timeout_seconds,
                                    void (*progress)(const tally_grant* grant, void* context),
                                    void* context);

/* Gives the tokens back.  A place in the queue is left with tally_wait_remove instead. */
tally_status tally_release(tally_server* server, const tally_grant* grant);

/* Checks in; new_interval 0 keeps the grant's interval.  TALLY_GRANT_MOVED when the grant was
 * granted anew by another server (see Grants that move): *grant is then the new one. */
tally_status tally_check_in(tally_server* server, tally_grant* grant, uint32_t new_interval);

/* How many requests wait for the version. */
tally_status tally_wait_queue_size(tally_server* server, const tally_uuid* vendor, uint32_t product,
                                   const char* version, uint32_t* count);

/* One holder of tokens. */
typedef struct tally_user {
    char user_name[TALLY_NAME_MAX + 1];
    char host_name[TALLY_NAME_MAX + 1];
    char display[TALLY_NAME_MAX + 1];
    uint32_t grant_time; /* seconds since 1970 */
    int32_t tokens;
} tally_user;

/* The holders of the version, as many as capacity (all of them, paging through the server's
 * replies); *count how many were filled, *more 1 when there were more than capacity, *total
 * the version's number of licenses. */
tally_status tally_current_users(tally_server* server, const tally_uuid* vendor, uint32_t product,
                                 const char* version, tally_user* users, size_t capacity,
                                 size_t* count, int* more, uint32_t* total);

typedef struct tally_server_info {
    char host_name[32];
    char os_name[32];
    char version[32];
} tally_server_info;

tally_status tally_get_server_info(tally_server* server, tally_server_info* info);

/* What the server's remote-call runtime has counted since the server started; each count
 * wraps at 2^32. */
typedef struct tally_rpc_stats {
    uint32_t calls_in; /* calls the server has served */
    uint32_t packets_received;
    uint32_t packets_sent;
    uint32_t calls_out; /* calls the server has made */
    uint32_t fragments_resent;
    uint32_t duplicate_fragments; /* fragments that arrived twice */
} tally_rpc_stats;

tally_status tally_rpc_statistics(tally_server* server, tally_rpc_stats* stats);

/* A license record of a vendor's product. */
typedef struct tally_product {
    uint32_t product;
    char name[TALLY_NAME_MAX + 1];
    char version[TALLY_VERSION_MAX + 1];
    uint32_t type;
    int32_t licenses;
    uint32_t start_date; /* time stamps: seconds since 1970; 0: none */
    uint32_t expiry_date;
    uint32_t time_stamp; /* names the record, with the product number */
    char annotation[TALLY_ANNOTATION_MAX + 1];
} tally_product;

/* The vendor's license records, in the server's order, as many as capacity; *count how many
 * were filled, *more 1 when there were more. */
tally_status tally_products(tally_server* server, const tally_uuid* vendor, tally_product* products,
                            size_t capacity, size_t* count, int* more);

/* What tally_license_dates gives, from records already listed; asks no server. */
void tally_dates_of_records(const tally_product* records, size_t count, uint32_t product,
                            const char* version, uint32_t type, uint32_t* start, uint32_t* expiry);

/* The id of the vendor of that name ("No such vendor" when none). */
tally_status tally_vendor_by_name(tally_server* server, const char* name, tally_uuid* vendor);

/* Administration.  A server serves the calls that change its vendors and products only to
 * callers on its own host and on the hosts its administrator allows; others are refused
 * with "client isn't authenticated".  Names are at most TALLY_NAME_MAX characters and not empty. */

typedef struct tally_vendor {
    tally_uuid id;
    char name[TALLY_NAME_MAX + 1];
    uint32_t records; /* how many license records the vendor has */
} tally_vendor;

/* Every vendor, in the server's order, as many as capacity; *count how many were filled,
 * *more 1 when there were more. */
tally_status tally_vendors(tally_server* server, tally_vendor* vendors, size_t capacity,
                           size_t* count, int* more);

/* "Duplicate vendor id" when the id is taken. */
tally_status tally_add_vendor(tally_server* server, const tally_uuid* vendor, const char* name);
/* Adds a vendor with its public key for license keys: the key's text as the vendor's
 * `tallyadmin keys generate` printed it.  The server then takes products of this vendor only
 * from license keys that the vendor signed (tally_install_license_key) and refuses plain
 * adds ("Vendor takes products only from signed license keys").  A NULL or empty key adds a
 * vendor without one, as tally_add_vendor does; a text that is no public key is refused with
 * "Bad parameter". */
tally_status tally_add_keyed_vendor(tally_server* server, const tally_uuid* vendor,
                                    const char* name, const char* public_key);
/* "No such vendor" when there is none of that id. */
tally_status tally_rename_vendor(tally_server* server, const tally_uuid* vendor,
                                 const char* new_name);
/* Only a vendor without license records can go ("Could not delete vendor - still has
 * products"); the server's built-in vendor never can. */
tally_status tally_delete_vendor(tally_server* server, const tally_uuid* vendor);

/* Adds a license record: product, name, version, type, licenses (at least 0), start_date,
 * expiry_date, time_stamp (0: the server's clock at the moment) and annotation are taken
 * from *record.  The record as the server stored it comes back in *stored.  A product id
 * keeps one name ("Attempting to install an existing product under a different name"); a
 * record of the same id, version, type and time stamp is "Duplicate product record for this
 * vendor". */
tally_status tally_add_product(tally_server* server, const tally_uuid* vendor,
                               const tally_product* record, tally_product* stored);
/* Installs a license key, the one line of text a vendor signed for this server (or for any
 * server): the server checks it against the vendor's public key and its lock, takes the
 * vendor, product, name, version and every attribute from it, and returns the record it
 * stored in *installed.  A key installed twice is "Duplicate product record for this
 * vendor"; a key that is not one, altered, signed by another key, locked to another server or
 * expired is refused with a status that says so. */
tally_status tally_install_license_key(tally_server* server, const char* key,
                                       tally_product* installed);
/* Renames every record of the product id ("No such product for this vendor" when it has
 * none). */
tally_status tally_rename_product(tally_server* server, const tally_uuid* vendor, uint32_t product,
                                  const char* new_name);
/* Deletes the one record of the product id with that time stamp. */
tally_status tally_delete_product(tally_server* server, const tally_uuid* vendor, uint32_t product,
                                  uint32_t time_stamp);
/* The vendor's first record of that product name. */
tally_status tally_product_by_name(tally_server* server, const tally_uuid* vendor, const char* name,
                                   tally_product* record);

/* Has the server copy the vendor of that name, with its license records, to the license
 * server on host (found through the location brokers; "Tally server not found" when they
 * know none there).  The other server must allow this one to administer it. */
tally_status tally_copy_vendor(tally_server* server, const char* vendor_name, const char* host);

/* The identity that licenses of this server's database are locked to: a kind and 10 bytes. */
typedef struct tally_locking_id {
    unsigned char kind;
    unsigned char bytes[10];
} tally_locking_id;
tally_status tally_server_locking_id(tally_server* server, tally_locking_id* id);

/* Has the server check its user file: *valid 1, or 0 with the first error (and its line) in
 * message, cut to size. */
#define TALLY_USER_FILE_MESSAGE_MAX 127
tally_status tally_check_user_file(tally_server* server, int* valid, char* message, size_t size);

/* --- the server's log ------------------------------------------------------------------- */

/* Record kinds of the log. */
#define TALLY_LOG_ERROR 1u   /* a request refused: status */
#define TALLY_LOG_ACTION 2u  /* a grant, release, check-in, queueing...: action */
#define TALLY_LOG_TIMEOUT 3u /* tokens taken back from a holder that stopped checking in */
#define TALLY_LOG_SERVER_STOP 4u
#define TALLY_LOG_SERVER_START 5u
#define TALLY_LOG_MESSAGE 6u /* a client's or the server's message: text */
#define TALLY_LOG_FATAL 7u   /* text */
#define TALLY_LOG_VENDOR_ADDED 8u
#define TALLY_LOG_VENDOR_DELETED 9u
#define TALLY_LOG_VENDOR_RENAMED 10u  /* vendor: the new name; old_name */
#define TALLY_LOG_PRODUCT_RENAMED 13u /* product_name: the new name; old_name */
#define TALLY_LOG_PRODUCT_CHANGED 14u /* added (operation 4) or deleted (5) */

/* Action codes of TALLY_LOG_ACTION; a compound grant is 10 plus its sharing mask. */
#define TALLY_ACTION_GRANT 1u
#define TALLY_ACTION_RELEASE 2u
#define TALLY_ACTION_CHECK_IN 3u
#define TALLY_ACTION_QUEUED 4u
#define TALLY_ACTION_WAIT_STATUS 5u
#define TALLY_ACTION_WAIT_REMOVED 6u
#define TALLY_ACTION_JOINED 7u /* a shared grant joined */
#define TALLY_ACTION_RELEASE_SHARED 8u
#define TALLY_ACTION_USE_ONCE 9u
#define TALLY_ACTION_COMPOUND 10u

#define TALLY_LOG_TEXT_MAX 255

/* One record of the log; the fields a kind does not carry are zero or empty. */
typedef struct tally_log_entry {
    uint16_t kind;
    uint32_t time;   /* seconds since 1970 */
    char vendor[33]; /* the vendor's name */
    uint32_t product;
    char product_name[33];
    char old_name[33]; /* renames: the name before */
    char user_name[TALLY_NAME_MAX + 1];
    char host_name[TALLY_NAME_MAX + 1];
    char display[TALLY_NAME_MAX + 1];
    char version[TALLY_VERSION_MAX + 1];
    int32_t tokens;        /* licenses of a grant, or of a product record added or deleted */
    tally_status status;   /* TALLY_LOG_ERROR: what the client was told */
    uint64_t id;           /* the grant's id (actions, time-outs) */
    uint32_t action;       /* TALLY_LOG_ACTION */
    uint32_t operation;    /* TALLY_LOG_PRODUCT_CHANGED: 4 added, 5 deleted */
    uint32_t license_type; /* TALLY_LOG_PRODUCT_CHANGED */
    uint32_t start_date, expiry_date, time_stamp; /* TALLY_LOG_PRODUCT_CHANGED: the record's */
    tally_uuid job;                               /* the client's job id, all zero for none */
    char text[TALLY_LOG_TEXT_MAX + 1]; /* messages and fatal errors; an action's free text */
} tally_log_entry;

/* Which records a report selects.  kinds: a bit (1 << kind) per record kind, 0 for every
 * kind.  from, until: seconds since 1970, 0 for open.  The name lists (at most 10 names each,
 * NULL or count 0 for no filter) select records whose vendor, product or user name is one of
 * them. */
typedef struct tally_log_query {
    uint32_t kinds;
    uint32_t from, until;
    const char* const* vendors;
    size_t vendor_count;
    const char* const* products;
    size_t product_count;
    const char* const* users;
    size_t user_count;
} tally_log_query;

#define TALLY_LOG_PAGE 50

/* One page of the report: up to TALLY_LOG_PAGE selected records from *cursor on (0: the
 * log's start), into entries (capacity at least TALLY_LOG_PAGE); *count how many.  *cursor
 * comes back 0 when the log has been read to its end; otherwise call again with it. */
tally_status tally_log_report(tally_server* server, const tally_log_query* query, uint32_t* cursor,
                              tally_log_entry* entries, size_t capacity, size_t* count);

/* Writes a message record to the server's log on behalf of the vendor: text of at most
 * TALLY_LOG_TEXT_MAX characters. */
tally_status tally_log_message(tally_server* server, const tally_uuid* vendor, const char* text);

/* Shortens the log to the records stamped after cut_off (an administration call). */
tally_status tally_log_cleanup(tally_server* server, uint32_t cut_off);

#ifdef __cplusplus
}
#endif

#endif
