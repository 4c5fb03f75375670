/* A C application of the installed library; needs no server. */
#include <stdio.h>
#include <string.h>
#include <tally.h>

int main(void)
{
    const char *text = "3bd624ea7000.0d.00.00.80.9c.00.00.00";
    tally_uuid id;
    char back[TALLY_UUID_TEXT];
    char line[128];
    tally_server *server = NULL;

    /* Parsing and then formatting must give back the same text, which checks both directions of
       the one fixed form. */
    if (tally_uuid_parse(text, &id) != 0) return 1;
    tally_uuid_format(&id, back);
    if (strcmp(text, back) != 0) return 2;
    if (strstr(tally_status_text(0x1D01000F, line, sizeof line), "No licenses available") == NULL)
        return 3;
    /* A colon with no port after it must be refused. */
    if (tally_open("127.0.0.1:", &server) == 0) return 4;
    /* With a port named, opening only points the handle there and sends nothing, so it succeeds
       even though no server listens. */
    if (tally_open("127.0.0.1:7", &server) != 0 || server == NULL) return 5;
    tally_close(server);
    printf("ok\n");
    return 0;
}
