#pragma once

#include <cstdint>

#include <sys/socket.h>

#include "TCP_API.h"

// Result 0 once a first datagram has arrived (its sender in `sender`), else the failing step 1 to 3.
int init_UDP_server(SOCKET* sock, SOCKADDR_IN* sender, socklen_t* sender_length, uint16_t port);
int init_UDP_server_no_validation(SOCKET* sock, SOCKADDR_IN* unused, uint16_t port);
void close_UDP_server(SOCKET* sock);
// Sends "ok" twenty times to the build's fixed address (UDP_client_address) at `port`.
void init_UDP_client(SOCKET* sock, SOCKADDR_IN* destination, socklen_t* unused, uint16_t port);
void init_UDP_client2(SOCKET* sock, SOCKADDR_IN* destination, socklen_t* unused, uint16_t port);
// Writes only the family and the port: the caller has set the address.
void init_UDP_client3(SOCKET* sock, SOCKADDR_IN* destination, uint16_t port);
void close_UDP_client(SOCKET* sock);

// Four 12-bit samples into three 16-bit words; `count` is the number of raw samples.
void compress_data(const uint16_t* raw, uint16_t* packed, uint32_t count);
// Rewrites the packed words it reads: keep a copy if they are needed again.
void extract_data(uint16_t* raw, uint16_t* packed, uint32_t count);
