/*
 * Collects six numbers from an element's children in a local record and hands it over only when
 * each has been set. Child order does not matter, and values are not checked against the calendar,
 * so a month of 13 passes.
 */
#include "xml_time.h"

#include <cstdlib>

#include "comm_log.h"

namespace {
constexpr uint16_t UNSET = 0xFFFF;

// xmlNodeGetContent returns a string the caller must free; the destructor does so on the early
// returns as well.
struct xml_text {
    xmlChar *p;
    ~xml_text() { xmlFree(p); }
};
} // namespace

extern "C" int xml_get_dvr_time(xmlNodePtr xml, dvr_time *out)
{
    if (xml == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "xml == NULL");
        return 0;
    }
    if (out == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "time == NULL");
        return 0;
    }
    dvr_time t{UNSET, UNSET, UNSET, UNSET, UNSET, UNSET};
    struct field {
        const char *name;
        uint16_t *slot;
    } const fields[] = {{"year", &t.year}, {"month", &t.month},   {"day", &t.day},
                        {"hour", &t.hour}, {"minute", &t.minute}, {"second", &t.second}};
    // Text nodes between the elements are visited too: blank content converts to 0 and matches no
    // field name.
    for (xmlNodePtr child = xml->children; child != nullptr; child = child->next) {
        const xml_text tmp{xmlNodeGetContent(child)};
        if (tmp.p == nullptr) {
            CF_LOG(LOG_LEVEL_FAILURE, "tmp == NULL");
            return 0;
        }
        // strtol saturates where atoi would overflow; saturated values fail the range test.
        const long val = std::strtol(reinterpret_cast<const char *>(tmp.p), nullptr, 10);
        if (val < 0 || val > 0xFFFF) {
            CF_LOG(LOG_LEVEL_FAILURE, "val < 0 || val > 0xFFFF");
            return 0;
        }
        for (const auto &f : fields) {
            // A repeated element overwrites the earlier value, so the last one counts.
            if (xmlStrcmp(child->name, reinterpret_cast<const xmlChar *>(f.name)) == 0) {
                *f.slot = static_cast<uint16_t>(val);
            }
        }
    }
    for (const auto &f : fields) {
        if (*f.slot == UNSET) {
            CF_LOG(LOG_LEVEL_FAILURE, "the time mabey wrong!!!");
            return 0;
        }
    }
    *out = t;
    return 1;
}
