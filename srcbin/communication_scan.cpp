#include "communication.h"

// Scan thread and line sources (placeholder until the scan engine lands).
void launch_scan(server_info*) {}
bool wait_scan_end(uint32_t) { return true; }
