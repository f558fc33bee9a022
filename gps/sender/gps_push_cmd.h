// Pushed commands of the platform: raw receiver output and the four settings commands.
#pragma once

#include <cstdint>

int deal_nvr_push_msg(const char *text);
int deal_nvr_push_msg2(const char *cmd_text, int32_t cmd_size, char *ret_buf, int32_t ret_buf_size,
                       int32_t *ret_size);
