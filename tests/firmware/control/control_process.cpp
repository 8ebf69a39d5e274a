// The firmware process as a control client sees it: start-up report, greeting, settings frames and
// their replies, clients that come and go, and the orderly shutdown.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "TCP_API.h"
#include "probe_paths.h"
#include "default_report.h"
#include "process_harness.h"

namespace {

using clock_type = std::chrono::steady_clock;

const std::string sector_warning =
    "Warning we have to look at the minimum angle step to change sector or number of line\n";

// Byte k of the record, k = 0..13, as Settings_init leaves it (byte 0 is never written).
constexpr std::array<uint8_t, 14> default_values = {0, 1, 16, 1, 64, 4, 0, 0, 0, 60, 50, 50, 0, 0};

settings_frame greeting_of(std::array<uint8_t, 14> values) {
  settings_frame frame{};
  for (int k = 0; k < 14; ++k) {
    frame[2 * k] = static_cast<uint8_t>(k);
    frame[2 * k + 1] = values[k];
  }
  return frame;
}

settings_frame padded(const std::vector<uint8_t>& bytes) {
  settings_frame frame{};
  std::copy(bytes.begin(), bytes.end(), frame.begin());
  return frame;
}

std::vector<uint8_t> bytes_of(const settings_frame& frame) { return {frame.begin(), frame.end()}; }

// The console dump of a received frame: all 28 bytes, unsigned.
std::string dump_of(const settings_frame& frame) {
  std::string text = "received settings:\n";
  for (int i = 0; i < 28; ++i) text += "buff[" + std::to_string(i) + "] = " + std::to_string(frame[i]) + ", ";
  return text + "\n";
}

std::string settings_warning(int id) {
  return "Warning trying to edit not editable (undefined ID=" + std::to_string(id) + ") settings\n";
}

// Waits for each text in turn, each after the previous one; the offset just past the last, or npos.
// Texts are single lines: the lines of different threads may interleave on the console.
size_t expect_in_order(firmware_process* fw, const std::vector<std::string>& texts, size_t from) {
  for (const auto& text : texts) {
    size_t at = wait_console(fw, text, reply_timeout_ms, from);
    EXPECT_NE(at, std::string::npos) << "missing on the console: " << text;
    if (at == std::string::npos) return at;
    from = at + text.size();
  }
  return from;
}


class ControlProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(start_firmware(&fw)) << console(&fw) << console_err(&fw); }
  void TearDown() override {
    stop_firmware(&fw);
    for (int fd : sockets) close(fd);
  }

  // A control connection that has received the expected greeting.
  int connect_greeted(const settings_frame& expected) {
    int fd = connect_control();
    EXPECT_GE(fd, 0);
    if (fd < 0) return fd;
    sockets.push_back(fd);
    settings_frame greeting{};
    EXPECT_TRUE(read_exact(fd, greeting.data(), greeting.size()));
    EXPECT_EQ(bytes_of(greeting), bytes_of(expected));
    return fd;
  }

  // Ends the run with an `end` frame on `fd` and expects the orderly exit.
  void expect_orderly_shutdown(int fd) {
    EXPECT_EQ(shutdown_firmware(&fw, fd), 0) << console(&fw) << console_err(&fw);
    EXPECT_EQ(console_err(&fw), "");
  }

  firmware_process fw;
  std::vector<int> sockets;
};

TEST_F(ControlProcess, StartUpReportsTheDefaultsThenPollsEndEverySecond) {
  // main's first "waiting" may come before the acceptor's first lines: the two threads run apart.
  std::string start_up;
  std::istringstream lines(console(&fw));
  for (std::string line; std::getline(lines, line);)
    if (line != "waiting") start_up += line + "\n";
  EXPECT_EQ(start_up.rfind(default_report + "start tcp server thread\nin while loop tcp server thread\n", 0), 0u)
      << console(&fw);
  size_t first = wait_console(&fw, "waiting\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(wait_console(&fw, "waiting\n", reply_timeout_ms, first + 1), std::string::npos);
  EXPECT_EQ(wait_exit(&fw, 0), -1) << "the firmware must not end without a client";
  expect_orderly_shutdown(-1);
}

TEST_F(ControlProcess, GreetsTheFirstClientWithTheDefaultsAndNothingMore) {
  int fd = connect_greeted(greeting_of(default_values));
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(nothing_arrives(fd, 500));
  expect_in_order(&fw, {"send settings via tcp\n", "Client number 1 on 1, connected on socket = ",
                        "send_TCP_server function, target = 0\n", "settings sent\n", "client number 1 connected\n"},
                  0);
  expect_orderly_shutdown(fd);
}

struct frame_case {
  const char* name;
  std::vector<uint8_t> sent;            // what the client writes in one send
  std::vector<std::string> console;     // what must follow, in order (the dump comes first)
  std::vector<std::string> absent = {}; // what must not appear before the case's last text
};

// One run, cases in order: some rely on what earlier ones stored.
TEST_F(ControlProcess, AppliesEachFrameAndRepliesWithItAsReceived) {
  const frame_case cases[] = {
      {"edits with clamps and warnings in pair order",
       bytes_of(make_frame({{4, 5}, {9, 0}, {3, 15}, {2, 9}, {200, 1}, {15, 1}})),
       {sector_warning, settings_warning(200), settings_warning(15),
        "Data encoded in 16 bits\n", "Decimation: 8 => true sampling rate: 15.625000\n",
        "Number of line per image: 10\n", "Angle of the sector of the image: 10\n"}},
      {"a value byte of 200 is dumped unsigned",
       bytes_of(make_frame({{10, 200}})),
       {"TGC value at beggining of measurement: 0.784314 V"}},
      {"an angle for the short frames to keep or change", bytes_of(make_frame({{9, 90}})),
       {"Angle of the sector of the image: 90\n"}},
      {"a short frame of two bytes is applied with its zero fill",
       {4, 20},
       {sector_warning, "Number of line per image: 20\n", "Angle of the sector of the image: 90\n"}},
      {"a third byte reads as an ID whose value is the zero fill",
       {4, 20, 9},
       {sector_warning, "Number of line per image: 20\n", "Angle of the sector of the image: 10\n"}},
      {"a frame of zeros changes nothing and warns of nothing",
       std::vector<uint8_t>(28, 0),
       {"Decimation: 8 => true sampling rate: 15.625000\n", "Number of line per image: 20\n"},
       {"Warning"}},
  };
  int fd = connect_greeted(greeting_of(default_values));
  ASSERT_GE(fd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = console(&fw).size();
    ASSERT_TRUE(send_all(fd, c.sent.data(), c.sent.size()));
    settings_frame reply{};
    ASSERT_TRUE(read_exact(fd, reply.data(), reply.size()));
    EXPECT_EQ(bytes_of(reply), bytes_of(padded(c.sent)));
    std::vector<std::string> texts = {dump_of(padded(c.sent))};
    texts.insert(texts.end(), c.console.begin(), c.console.end());
    texts.push_back("RedPitaya is waiting start command\n");
    texts.push_back("I do no...\n");
    size_t last = expect_in_order(&fw, texts, mark);
    ASSERT_NE(last, std::string::npos) << console(&fw).substr(mark);
    std::string window = console(&fw).substr(mark, last - mark);
    for (const auto& text : c.absent) EXPECT_EQ(window.find(text), std::string::npos) << text;
  }
  expect_orderly_shutdown(fd);
}

// The socket layer must leave the second frame whole for the next receive.
TEST_F(ControlProcess, FramesSentBackToBackAreBothAppliedInStep) {
  int fd = connect_greeted(greeting_of(default_values));
  ASSERT_GE(fd, 0);
  settings_frame first = make_frame({{4, 30}, {10, 100}});
  settings_frame second = make_frame({{9, 40}, {11, 120}});
  std::vector<uint8_t> both = bytes_of(first);
  both.insert(both.end(), second.begin(), second.end());
  size_t mark = console(&fw).size();
  ASSERT_TRUE(send_all(fd, both.data(), both.size()));
  std::vector<uint8_t> replies(56);
  ASSERT_TRUE(read_exact(fd, replies.data(), replies.size()));
  EXPECT_EQ(replies, both);
  size_t last = expect_in_order(
      &fw, {dump_of(first), "I do no...\n", dump_of(second), "Number of line per image: 30\n",
            "Angle of the sector of the image: 40\n", "I do no...\n"},
      mark);
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(console(&fw).substr(mark, last - mark).find("Warning trying to edit"), std::string::npos);
  expect_orderly_shutdown(fd);
}

TEST_F(ControlProcess, AClientThatLeavesMakesRoomForTheNextWhoIsGreetedWithTheCurrentValues) {
  int first = connect_greeted(greeting_of(default_values));
  ASSERT_GE(first, 0);
  settings_frame edits = make_frame({{4, 30}, {9, 40}, {1, 0}});
  settings_frame reply{};
  ASSERT_TRUE(exchange(first, edits, &reply));
  EXPECT_EQ(reply, edits);
  size_t mark = expect_in_order(&fw, {"I do no...\n"}, 0);
  close(first);
  sockets.erase(sockets.begin());
  ASSERT_NE(expect_in_order(&fw, {"tcp size = 0\n", "client disconnected\n", "exit thread settings\n"}, mark),
            std::string::npos);

  std::array<uint8_t, 14> current = default_values;
  current[1] = 0, current[4] = 30, current[9] = 40;
  int second = connect_greeted(greeting_of(current));
  ASSERT_GE(second, 0);
  settings_frame more = make_frame({{2, 8}});
  ASSERT_TRUE(exchange(second, more, &reply)) << "the second client has a settings command thread";
  EXPECT_EQ(reply, more);
  ASSERT_NE(expect_in_order(&fw, {"Data send via UDP\n", "Data encoded in 8 bits\n"}, mark), std::string::npos);
  expect_orderly_shutdown(second);
}

TEST_F(ControlProcess, ASecondClientWaitsUngreetedWhileTheFirstStays) {
  int first = connect_greeted(greeting_of(default_values));
  ASSERT_GE(first, 0);
  int second = connect_control();  // the listen backlog holds it
  ASSERT_GE(second, 0);
  sockets.push_back(second);
  ASSERT_NE(wait_console(&fw, "too many clients\n"), std::string::npos);
  size_t loops = count_of(console(&fw), "in while loop tcp server thread");
  EXPECT_TRUE(nothing_arrives(second, 1500)) << "no greeting while the table is full";
  EXPECT_EQ(count_of(console(&fw), "in while loop tcp server thread"), loops) << "the acceptor must wait, not spin";
  EXPECT_EQ(count_of(console(&fw), "too many clients"), 1u);

  settings_frame edit = make_frame({{9, 33}});
  settings_frame reply{};
  ASSERT_TRUE(exchange(first, edit, &reply)) << "the first client is still served";
  EXPECT_EQ(reply, edit);
  ASSERT_NE(wait_console(&fw, "Angle of the sector of the image: 33\n"), std::string::npos);
  close(first);
  sockets.erase(sockets.begin());

  // Room again: the waiting connection is accepted and greeted with what the first client left.
  std::array<uint8_t, 14> current = default_values;
  current[9] = 33;
  settings_frame greeting{};
  ASSERT_TRUE(read_exact(second, greeting.data(), greeting.size()));
  EXPECT_EQ(greeting, greeting_of(current));
  settings_frame more = make_frame({{11, 0}});
  ASSERT_TRUE(exchange(second, more, &reply));
  EXPECT_EQ(reply, more);
  ASSERT_NE(wait_console(&fw, "exit thread settings\n"), std::string::npos);
  EXPECT_EQ(count_of(console(&fw), "exit thread settings"), 1u) << "the second client's thread still serves";
  expect_orderly_shutdown(second);
}

// A client may write a frame in pieces (Nagle, a slow link, pair by pair): they make one frame, not
// a short frame and then the start of the next one, which would put every later reply out of step.
TEST_F(ControlProcess, AFrameSplitAcrossSegmentsIsAppliedAsOneFrame) {
  int fd = connect_greeted(greeting_of(default_values));
  ASSERT_GE(fd, 0);
  const int no_delay = 1;
  ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay), 0);
  const settings_frame frame = make_frame({{9, 40}, {4, 200}});
  size_t mark = console(&fw).size();
  ASSERT_TRUE(send_all(fd, frame.data(), 3));
  usleep(50000);
  ASSERT_TRUE(send_all(fd, frame.data() + 3, frame.size() - 3));
  settings_frame reply{};
  ASSERT_TRUE(read_exact(fd, reply.data(), reply.size()));
  EXPECT_EQ(reply, frame);
  size_t last = expect_in_order(&fw, {dump_of(frame), "Number of line per image: 200\n",
                                      "Angle of the sector of the image: 40\n", "I do no...\n"},
                                mark);
  ASSERT_NE(last, std::string::npos);
  EXPECT_TRUE(nothing_arrives(fd, 300)) << "a second reply";
  const std::string window = console(&fw).substr(mark);
  EXPECT_EQ(count_of(window, "received settings:"), 1u);
  EXPECT_EQ(window.find("Warning trying to edit"), std::string::npos) << window;
  expect_orderly_shutdown(fd);
}

// Under a burst every client waits in the kernel's queue, none is lost there: each is greeted in
// turn as the one before it leaves.
TEST_F(ControlProcess, TenClientsQueuedBehindOneThatStaysAreGreetedInTurn) {
  int first = connect_greeted(greeting_of(default_values));
  ASSERT_GE(first, 0);
  std::vector<int> queued;
  for (int i = 0; i < 10; ++i) {
    int fd = connect_control();
    ASSERT_GE(fd, 0) << "client " << i;
    queued.push_back(fd);
    sockets.push_back(fd);
  }
  EXPECT_TRUE(nothing_arrives(queued.front(), 500)) << "greeted while the first client stays";
  close(first);
  sockets.erase(sockets.begin());
  for (size_t i = 0; i < queued.size(); ++i) {
    settings_frame greeting{};
    ASSERT_TRUE(read_exact(queued[i], greeting.data(), greeting.size())) << "client " << i << " never greeted";
    EXPECT_EQ(greeting, greeting_of(default_values)) << "client " << i;
    if (i + 1 < queued.size()) shutdown(queued[i], SHUT_RDWR);
  }
  expect_orderly_shutdown(queued.back());
}

// The lowest descriptor number the process does not use, as /proc lists them.
int lowest_free_descriptor(pid_t pid) {
  std::vector<bool> used;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(dir.c_str());
  if (!listing) return -1;
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const size_t fd = std::stoul(entry->d_name);
    if (used.size() <= fd) used.resize(fd + 1);
    used[fd] = true;
  }
  closedir(listing);
  return static_cast<int>(std::find(used.begin(), used.end(), false) - used.begin());
}

// Whether a thread of the process is blocked in accept: the kernel has then set a descriptor aside
// for the connection it waits for, whatever the limit becomes meanwhile.
bool in_accept(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* listing = opendir(dir.c_str());
  if (!listing) return false;
  bool found = false;
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + entry->d_name + "/syscall");
    long number = -1;
    if (in >> number && (number == SYS_accept || number == SYS_accept4)) found = true;
  }
  closedir(listing);
  return found;
}

// A firmware whose descriptors run out under a burst of clients says so once, waits, and greets
// them in turn once it has descriptors again.
TEST_F(ControlProcess, OutOfDescriptorsItWaitsAndThenGreetsEveryWaitingClient) {
  if (probe_emulator[0] != '\0') GTEST_SKIP() << "the limit would bind the emulator, not the firmware";
  rlimit usual{};
  ASSERT_EQ(prlimit(fw.pid, RLIMIT_NOFILE, nullptr, &usual), 0);
  // The acceptor waits in accept with a descriptor already set aside for the next client: the
  // first one is still served, the accept after it finds none. A slow start (sanitizers) may not
  // have reached accept yet.
  for (int waited = 0; !in_accept(fw.pid) && waited < reply_timeout_ms; waited += 10) usleep(10000);
  ASSERT_TRUE(in_accept(fw.pid)) << "the acceptor never waited in accept";
  const int free_fd = lowest_free_descriptor(fw.pid);
  ASSERT_GT(free_fd, 2);
  const rlimit none{static_cast<rlim_t>(free_fd), usual.rlim_max};
  ASSERT_EQ(prlimit(fw.pid, RLIMIT_NOFILE, &none, nullptr), 0);
  int first = connect_greeted(greeting_of(default_values));
  ASSERT_GE(first, 0);
  std::vector<int> burst;
  for (int i = 0; i < 5; ++i) {
    int fd = connect_control();
    ASSERT_GE(fd, 0);
    burst.push_back(fd);
    sockets.push_back(fd);
  }
  close(first);
  sockets.erase(sockets.begin());
  const std::string report = std::string("accept(): ") + std::strerror(EMFILE) + "\n";
  for (int waited = 0; console_err(&fw).empty() && waited < reply_timeout_ms; waited += 10) usleep(10000);
  EXPECT_TRUE(nothing_arrives(burst.front(), 5 * static_cast<int>(accept_retry_pause.count())));
  EXPECT_EQ(console_err(&fw), report) << "the shortage is reported once";
  EXPECT_EQ(wait_exit(&fw, 0), -1) << "the firmware ended";

  ASSERT_EQ(prlimit(fw.pid, RLIMIT_NOFILE, &usual, nullptr), 0);
  for (size_t i = 0; i < burst.size(); ++i) {
    settings_frame greeting{};
    ASSERT_TRUE(read_exact(burst[i], greeting.data(), greeting.size())) << "client " << i << " never greeted";
    if (i + 1 < burst.size()) shutdown(burst[i], SHUT_RDWR);
  }
  EXPECT_EQ(shutdown_firmware(&fw, burst.back()), 0);
  EXPECT_EQ(console_err(&fw), report);
}

// Keepalive never drops a live client, however long it stays idle: here past the time a vanished
// one is dropped in, with a scan running. The client queued behind it waits all that time.
TEST(ControlNetwork, IdleLiveClientIsNeverDropped) {
  firmware_process fw;
  ASSERT_TRUE(start_firmware(&fw));
  int fd = connect_control();
  ASSERT_GE(fd, 0);
  settings_frame greeting{};
  ASSERT_TRUE(read_exact(fd, greeting.data(), greeting.size()));
  const int receiver_1 = bind_udp(test_stream_port_1);
  const int receiver_2 = bind_udp(test_stream_port_2);
  settings_frame start_frame = make_frame({{1, 0}, {2, 8}, {12, 1}, {13, 1}});
  settings_frame reply{};
  ASSERT_TRUE(exchange(fd, start_frame, &reply));
  int next = connect_control();
  ASSERT_GE(next, 0);
  EXPECT_TRUE(nothing_arrives(next, static_cast<int>(control_user_timeout_ms) + 2000)) << "the idle client was dropped";
  settings_frame stop = make_frame({{13, 0}});
  ASSERT_TRUE(exchange(fd, stop, &reply)) << "the idle client is no longer served";
  EXPECT_EQ(reply, stop);
  ASSERT_NE(wait_console(&fw, "emulator thread off"), std::string::npos);
  EXPECT_EQ(shutdown_firmware(&fw, fd), 0);
  for (int f : {fd, next, receiver_1, receiver_2}) close(f);
}

struct end_case {
  const char* name;
  settings_frame frame;
  const char* report_end;               // the report's last line after the frame
  std::vector<std::string> console;     // what follows it, in order
  std::vector<std::string> absent = {};
};

TEST(ControlShutdown, EndFrameEndsTheProcessInOrder) {
  const end_case cases[] = {
      {"end while no scan runs", make_frame({{17, 1}}), "RedPitaya is waiting start command\n",
       {"exit thread settings\n"}, {"killing data thread", "I do no..."}},
      {"end and start in one frame start no scan", make_frame({{13, 1}, {17, 1}}), "RedPitaya is running\n",
       {"red pitaya is running, killing data thread properly\n", "exit thread settings\n"}, {"I do no..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    firmware_process fw;
    ASSERT_TRUE(start_firmware(&fw));
    int fd = connect_control();
    ASSERT_GE(fd, 0);
    settings_frame reply{};
    ASSERT_TRUE(read_exact(fd, reply.data(), reply.size()));  // greeting
    size_t mark = console(&fw).size();
    auto sent_at = clock_type::now();
    ASSERT_TRUE(exchange(fd, c.frame, &reply));
    EXPECT_EQ(reply, c.frame);
    int status = wait_exit(&fw, 30000);
    double seconds = std::chrono::duration<double>(clock_type::now() - sent_at).count();
    EXPECT_EQ(status, 0) << console(&fw) << console_err(&fw);
    EXPECT_GE(seconds, 1.1) << "main pauses 1.1 s after it sees end";
    EXPECT_LT(seconds, 8.0);
    EXPECT_TRUE(peer_closes(fd, 5000)) << "the control connection is closed";
    close(fd);
    EXPECT_EQ(connect_control(), -1) << "the listening socket is closed";

    std::string out = console(&fw);
    size_t report = out.find(std::string(c.report_end), out.find(dump_of(c.frame), mark));
    ASSERT_NE(report, std::string::npos) << out.substr(mark);
    std::string after = out.substr(report);
    size_t from = 0;
    for (const auto& text : c.console) {
      size_t at = after.find(text, from);
      EXPECT_NE(at, std::string::npos) << text;
      if (at != std::string::npos) from = at + text.size();
    }
    for (const auto& text : c.absent) EXPECT_EQ(after.find(text), std::string::npos) << text;
    EXPECT_LE(count_of(after, "waiting\n"), 1u) << "only the poll period under way may end with \"waiting\"";
    EXPECT_EQ(console_err(&fw), "");
  }
}

// A control port that is taken ends the start-up with the failing step's code, and nothing else
// listens in its place. Once the port is free the firmware starts and serves.
TEST(ControlStartUp, PortInUseEndsWithTheBindStepAsStatus) {
  int blocker = listen_tcp(test_control_port);
  ASSERT_GE(blocker, 0);
  {
    firmware_process refused;
    ASSERT_TRUE(spawn_firmware(&refused));
    EXPECT_EQ(wait_exit(&refused, 30000), 3);
    EXPECT_EQ(console(&refused), "error using bind()\n");
  }
  close(blocker);

  firmware_process again;
  ASSERT_TRUE(start_firmware(&again)) << console(&again);
  int fd = connect_control();
  ASSERT_GE(fd, 0);
  settings_frame greeting{};
  EXPECT_TRUE(read_exact(fd, greeting.data(), greeting.size()));
  EXPECT_EQ(shutdown_firmware(&again, fd), 0);
  close(fd);
}

// A thread stack larger than memory can hold makes the acceptor's creation fail: the report on
// standard error and the error number as the exit status, and no acceptor runs.
TEST(ControlStartUp, FailedThreadCreationReportsAndExitsWithItsErrorNumber) {
  if (probe_emulator[0] != '\0') GTEST_SKIP() << "the emulator itself cannot create threads under this limit";
  std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
  int mode = 0;
  if (overcommit >> mode && mode == 1) GTEST_SKIP() << "memory overcommit lets any stack be mapped";
  // Twice memory and swap is refused at once. The limit also moves where the kernel maps memory,
  // and ThreadSanitizer accepts a move of a few hundred GiB at most.
  struct sysinfo machine {};
  ASSERT_EQ(sysinfo(&machine), 0);
  const uint64_t memory = (uint64_t{machine.totalram} + machine.totalswap) * machine.mem_unit;
  const uint64_t stack_bytes = std::max<uint64_t>(2 * memory, uint64_t{64} << 30);
  if (stack_bytes > (uint64_t{384} << 30)) GTEST_SKIP() << "too much memory to make a stack fail";
  // Threads read the stack limit when their process starts, so only the firmware gets it.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
  rlimit huge = saved;
  huge.rlim_cur = stack_bytes;
  if (huge.rlim_max != RLIM_INFINITY && huge.rlim_max < huge.rlim_cur) huge.rlim_max = huge.rlim_cur;
  if (setrlimit(RLIMIT_STACK, &huge) != 0) GTEST_SKIP() << "cannot raise the stack limit here";
  {
    firmware_process refused;
    bool spawned = spawn_firmware(&refused);
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &saved), 0);
    ASSERT_TRUE(spawned);
    EXPECT_EQ(wait_exit(&refused, 30000), EAGAIN);
    EXPECT_EQ(console_err(&refused), std::string("pthread_create(): ") + std::strerror(EAGAIN) + "\n");
    EXPECT_EQ(console(&refused), default_report);
  }

  firmware_process again;
  ASSERT_TRUE(start_firmware(&again)) << console(&again);
  EXPECT_EQ(shutdown_firmware(&again), 0);
}

}  // namespace
