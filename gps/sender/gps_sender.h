// The GPS sender.
#pragma once

// Start and stop of the pipeline (intake, worker, uploader, patrol list, registry) and the
// configuration update, which reads both settings files again.
int gps_sender_init();
void gps_sender_cleanup();
int gps_sender_update();
int gps_sender_get_update_status();
int thr_update_config_file(void *new_list);

bool gps_sender_is_running();
