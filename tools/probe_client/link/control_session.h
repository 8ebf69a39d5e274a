#pragma once

// The control connection to the firmware on TCP 7538: the greeting that opens it and the commands
// it echoes back. The socket belongs to the session and closes with it.

#include <optional>
#include <string>

#include <netinet/in.h>

#include "link/client_settings.h"
#include "common/unique_fd.h"

constexpr int connect_timeout_ms = 10000;
constexpr int reply_timeout_ms = 10000;

struct control_session {
  unique_fd socket;
  std::string host;
};

// Connects to HOST:7538; nullopt with the reason in *error.
std::optional<control_session> control_connect(const std::string& host, int timeout_ms, std::string* error);
// Makes a vanished peer (a cable pulled, a board switched off) show as a closed connection within
// seconds, where TCP alone would wait for hours. For a session that stays open while idle.
void control_keep_alive(const control_session& session);
// Waits for the greeting that opens every control connection and reads the settings from it.
bool control_read_greeting(const control_session& session, probe_settings* settings, std::string* error);
bool control_send(const control_session& session, const frame_bytes& frame);
// The firmware's address as the connection reaches it: the only one line frames are taken from.
in_addr control_peer(const control_session& session);
// Sends a command and reads its reply: the firmware sends back exactly what it received.
bool control_command(const control_session& session, const frame_bytes& frame, frame_bytes* reply,
                     std::string* error);

// The pairs of a frame as "(4, 20) (11, 99) ", "(nothing)" when every pair is (0, 0).
std::string frame_text(const frame_bytes& frame);
// Why 28 bytes that open a connection are no greeting; empty when they are one.
std::string greeting_problem(const std::string& host, const frame_bytes& greeting);
