// Placeholder until the parsing lands.
#include "gps_nmea.h"

int gps_sender_parse_rmc(char *, strctgps *) { return 0; }
int gps_sender_to_gpsvalue(const strctgps *, gpsvalue *) { return 1; }
