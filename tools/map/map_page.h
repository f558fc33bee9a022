// The map's one page (map_page.html, compiled in).
#pragma once

namespace gps_map {
extern const char *const MAP_PAGE;
}
