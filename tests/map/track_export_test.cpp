// A track as it is exported: distance, stops and maximum speed; GeoJSON whose values are the
// stored fixes digit for digit; GPX valid against GPX 1.1's schema whatever the device's id
// holds; CSV; and a text made in pieces that add up to the whole.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <libxml/parser.h>
#include <libxml/xmlschemas.h>

#include <cmath>
#include <string>

#include "track_export.h"

namespace {

using namespace gps_map;

StoredFix at(int64_t rx, double lat, double lon, double knots)
{
    StoredFix f;
    f.rx_ms = rx;
    f.has_fix_time = true;
    // Whole seconds, with the milliseconds cut off: rx 1714564800100 gives a fix time of
    // 1714564800. This lets the tests tell the two times apart in the output.
    f.fix_time_s = rx / 1000;
    // Rounded, not truncated, because a product such as -33.000001 * 1e6 may land just beside the
    // whole number, and the exact digits are compared later.
    f.lat_e6 = std::llround(lat * 1e6);
    f.lon_e6 = std::llround(lon * 1e6);
    f.speed_e6 = std::llround(knots * 1e6);
    f.course_e6 = 90000000;
    f.status = 1;
    return f;
}

// Reads a text to its end. The pieces pile up in one string that is not cleared between calls, so
// next() has to append. The text is used up afterwards, which is why each reading in these tests
// starts from a new TrackText.
std::string whole(TrackText &t, size_t budget)
{
    std::string out;
    while (t.next(&out, budget)) {
    }
    return out;
}

TEST(TrackSummary, DistanceStopsAndMaximumSpeedAsTheFixesGiveThem)
{
    // Along the equator, 0.001 degree = 111.195 m; stops at 1 knot for 60 s.
    std::vector<StoredFix> f;
    int64_t t = 1714564800000;
    // Five fixes 10 s apart, from longitude 0 to 0.004, at 10 to 14 knots: four steps of 0.001
    // degree.
    for (int i = 0; i < 5; ++i) {
        f.push_back(at(t + i * 10000, 0, 0.001 * i, 10 + i)); // moving
    }
    // Same place as the last moving fix, so the stop adds no distance. Its eight fixes run from t
    // + 50000 to t + 120000.
    for (int i = 0; i < 8; ++i) {
        f.push_back(at(t + 50000 + i * 10000, 0, 0.004, 0.5)); // 70 s still: a stop
    }
    f.push_back(at(t + 130000, 0, 0.005, 20));
    for (int i = 0; i < 3; ++i) {
        f.push_back(at(t + 140000 + i * 10000, 0, 0.006, 0)); // 20 s still: too short
    }
    // The limits are in stored units: 1000000 is 1 knot and 60000 is 60 s. The 70 s run passes,
    // the 20 s run at the end does not.
    TrackSummary s = summarize(f, 1000000, 60000);
    // Six steps: four while moving, one to 0.005 and one to 0.006.
    EXPECT_NEAR(s.distance_m, 6 * 111.19508, 0.01);
    EXPECT_EQ(s.max_speed_e6, 20000000);
    ASSERT_EQ(s.stops.size(), 1u);
    EXPECT_EQ(s.stops[0].from_ms, t + 50000);
    // A stop ends at its last still fix, not at the next moving one, which comes at t + 130000.
    EXPECT_EQ(s.stops[0].to_ms, t + 120000);
    EXPECT_EQ(s.stops[0].lon_e6, 4000);
    // The final run lasts exactly 20000 ms, from t + 140000 to t + 160000, so a run as long as the
    // limit is already a stop.
    TrackSummary longer = summarize(f, 1000000, 20000);
    ASSERT_EQ(longer.stops.size(), 2u) << "a still run that ends the track counts too";
    EXPECT_EQ(longer.stops[1].to_ms, t + 160000);
    EXPECT_EQ(summarize({}, 1000000, 1).stops.size(), 0u);
    // Across the antimeridian the short way round.
    EXPECT_NEAR(distance_m(0, 179999000, 0, -179999000), 2 * 111.19508, 0.01);
}

TEST(TrackText, GeoJsonHoldsTheStoredValuesExactlyWithTheSummaryAndTheGeometryItsFixesAllow)
{
    TrackResult r;
    r.known = true;
    r.fixes = {at(1714564800000, 31.45, 121.5, 5.8), at(1714564800100, -33.000001, 180, 0)};
    r.fixes[1].has_fix_time = false;
    // Deliberately not in time order: the first event falls between the two fixes, the second
    // comes 100 s before the first fix. The features keep this order.
    r.outrange = {{1714564800050, 1714564799}, {1714564700000, 1714564699}};
    TrackRequest q;
    q.id = "NVR-\"1\"";
    q.from_ms = 1714564700000;
    q.to_ms = 1714564900000;
    TrackText t(q, r);
    EXPECT_STREQ(t.content_type(), "application/geo+json");
    // Both quotes of the id become underscores, so "NVR-_1_" is followed by the separating
    // underscore. The times are the request's range, 100 s either side of 12:00:00, not those of
    // the fixes.
    EXPECT_EQ(t.file_name(), "NVR-_1__20240501T115820Z_20240501T120140Z.geojson");
    std::string text = whole(t, 1 << 16);
    TrackText again(q, r);
    // A budget of 1 forces the smallest pieces, so a number or an escape cut at a boundary would
    // show up here.
    EXPECT_EQ(whole(again, 1), text) << "pieces of any size add up to the same text";
    json_object *o = json_tokener_parse(text.c_str());
    ASSERT_NE(o, nullptr) << text;
    json_object *features = json_object_object_get(o, "features");
    ASSERT_EQ(json_object_array_length(features), 3u) << "the track and the two out-of-range events";
    json_object *track = json_object_array_get_idx(features, 0);
    json_object *geometry = json_object_object_get(track, "geometry");
    EXPECT_STREQ(json_object_get_string(json_object_object_get(geometry, "type")), "LineString");
    json_object *c = json_object_object_get(geometry, "coordinates");
    // json-c keeps the source text of a parsed double, so comparing strings checks the digits as
    // they were written. Comparing doubles would let 180.0 pass.
    EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(json_object_array_get_idx(c, 1), 0)), "180.000000");
    EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(json_object_array_get_idx(c, 1), 1)), "-33.000001");
    json_object *p = json_object_object_get(track, "properties");
    EXPECT_STREQ(json_object_get_string(json_object_object_get(p, "id")), "NVR-\"1\"");
    EXPECT_EQ(json_object_get_int64(json_object_array_get_idx(json_object_object_get(p, "rx"), 1)), 1714564800100);
    EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(json_object_object_get(p, "fix_time"), 0)),
                 "2024-05-01T12:00:00Z");
    // A missing fix time holds its place as null, so that index 1 still means the same fix in rx,
    // fix_time, speed and the coordinates.
    EXPECT_TRUE(json_object_is_type(json_object_array_get_idx(json_object_object_get(p, "fix_time"), 1), json_type_null));
    EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(json_object_object_get(p, "speed"), 0)), "5.800000");
    EXPECT_STREQ(json_object_get_string(json_object_object_get(p, "max_speed_kn")), "5.800000");
    EXPECT_STREQ(json_object_get_string(json_object_object_get(p, "from")), "2024-05-01T11:58:20.000Z");
    json_object *event = json_object_array_get_idx(features, 1);
    EXPECT_STREQ(json_object_get_string(json_object_object_get(json_object_object_get(event, "geometry"), "type")),
                 "Point") << "where the device was: its fix before the event";
    EXPECT_TRUE(json_object_is_type(json_object_object_get(json_object_array_get_idx(features, 2), "geometry"),
                                    json_type_null)) << "no fix before it";
    // Frees the whole tree. The objects fetched from it above are borrowed and must not be used or
    // released after this.
    json_object_put(o);

    // One fix: a Point; none: no geometry, and empty arrays.
    for (size_t n : {size_t{1}, size_t{0}}) {
        TrackResult few = r;
        // Keeps the first fix or none. The events are cleared as well, so feature 0 is the track
        // and is there even when it has no geometry.
        few.fixes.resize(n);
        few.outrange.clear();
        TrackText ft(q, few);
        json_object *fo = json_tokener_parse(whole(ft, 1 << 16).c_str());
        ASSERT_NE(fo, nullptr);
        json_object *g = json_object_object_get(json_object_array_get_idx(json_object_object_get(fo, "features"), 0),
                                                "geometry");
        if (n == 1) {
            EXPECT_STREQ(json_object_get_string(json_object_object_get(g, "type")), "Point");
        } else {
            EXPECT_TRUE(json_object_is_type(g, json_type_null));
        }
        json_object_put(fo);
    }
}

bool valid_gpx(const std::string &text, std::string *why)
{
    const std::string xsd = std::string(GPS_SOURCE_DIR) + "/tests/map/gpx-1.1.xsd";
    xmlSchemaParserCtxtPtr pc = xmlSchemaNewParserCtxt(xsd.c_str());
    xmlSchemaPtr schema = xmlSchemaParse(pc);
    xmlSchemaValidCtxtPtr vc = xmlSchemaNewValidCtxt(schema);
    // NONET keeps the parser off the network whatever the document refers to. A text that is not
    // well-formed gives a null doc, which becomes rc -1 below.
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "track.gpx", nullptr, XML_PARSE_NONET);
    int rc = doc != nullptr && vc != nullptr ? xmlSchemaValidateDoc(vc, doc) : -1;
    if (rc != 0) {
        // The message belongs to libxml2, so it is copied into the caller's string at once.
        const xmlError *e = xmlGetLastError();
        *why = e != nullptr && e->message != nullptr ? e->message : "not well-formed";
    }
    // These calls accept null, so a failed step needs no path of its own. The validation context
    // uses the schema and therefore goes before it.
    xmlFreeDoc(doc);
    xmlSchemaFreeValidCtxt(vc);
    xmlSchemaFree(schema);
    xmlSchemaFreeParserCtxt(pc);
    return rc == 0;
}

TEST(TrackText, GpxIsValidGpx11WhateverTheIdHoldsAndCsvHasALinePerFix)
{
    TrackResult r;
    r.known = true;
    // The corners of the coordinate range: both poles and both signs of 180.
    r.fixes = {at(1714564800000, 31.45, 121.5, 5.8), at(1714564800100, -90, 180, 0), at(1714564800200, 90, -180, 1)};
    r.fixes[2].has_fix_time = false;
    r.outrange = {{1714564800150, 1714564799}, {1714564700000, 1714564699}};
    TrackRequest q;
    // Besides markup characters, the id has a control character that XML 1.0 forbids even when
    // escaped, and a byte that is not valid UTF-8. Escaping alone would not make the file
    // well-formed.
    q.id = "A&B<C>\"D'\x01\xff";
    q.from_ms = 1714564700000;
    q.to_ms = 1714564900000;
    q.format = TrackFormat::gpx;
    TrackText t(q, r);
    std::string gpx = whole(t, 100);
    std::string why;
    EXPECT_TRUE(valid_gpx(gpx, &why)) << why << "\n" << gpx;
    EXPECT_NE(gpx.find("<trkpt lat=\"-90.000000\" lon=\"-180.000000\">"), std::string::npos)
        << "the meridian of 180 as -180, which GPX allows";
    EXPECT_NE(gpx.find("<time>2024-05-01T12:00:00.100Z</time>"), std::string::npos) << "rx, to the millisecond";
    EXPECT_NE(gpx.find("<gpsmap:speed_kn>5.800000</gpsmap:speed_kn>"), std::string::npos);
    size_t waypoints = 0;
    for (size_t at_ = gpx.find("<wpt "); at_ != std::string::npos; at_ = gpx.find("<wpt ", at_ + 1)) {
        ++waypoints;
    }
    // The event at 1714564800150 takes the place of the fix 50 ms earlier. The other one precedes
    // the first fix, and a waypoint cannot do without a position.
    EXPECT_EQ(waypoints, 1u) << "the event with a fix before it";

    TrackResult none;
    none.known = true;
    TrackText empty(q, none);
    EXPECT_TRUE(valid_gpx(whole(empty, 1 << 16), &why)) << why;

    q.format = TrackFormat::csv;
    q.id = "NVR,1";
    TrackText csv(q, r);
    // The comma in the id forces the quotes. Longitude 180 stays as stored, unlike in GPX, a
    // missing fix time leaves its field empty, and the out-of-range events get no line.
    EXPECT_EQ(whole(csv, 1 << 16), "id,rx,fix_time,lat,lon,speed_kn,course,status\r\n"
                                   "\"NVR,1\",2024-05-01T12:00:00.000Z,2024-05-01T12:00:00Z,31.450000,121.500000,"
                                   "5.800000,90.000000,1\r\n"
                                   "\"NVR,1\",2024-05-01T12:00:00.100Z,2024-05-01T12:00:00Z,-90.000000,180.000000,"
                                   "0.000000,90.000000,1\r\n"
                                   "\"NVR,1\",2024-05-01T12:00:00.200Z,,90.000000,-180.000000,1.000000,90.000000,1\r\n");
}

} // namespace
