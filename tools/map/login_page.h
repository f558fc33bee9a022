// The login page, compiled in from login_page.html (embed_page.cmake); "<!--message-->" marks
// where a message goes.
#pragma once

namespace gps_map {
extern const char *const LOGIN_PAGE;
}
