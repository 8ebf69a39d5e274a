// The arrays the Python package takes: places kept in the sweep order, and complete sweeps through
// a bounded queue to another thread, the newest kept and the dropped ones counted.

#include <gtest/gtest.h>

#include <thread>

#include "link/client_settings.h"
#include "sinks/arrays/scan_arrays.h"

namespace {

constexpr int lines = 10, points = 4;

run_info info_of() {
  probe_settings s = probe_settings_defaults();
  s.data[number_of_line] = lines;
  s.data[number_of_point_msb] = 0;
  s.data[number_of_point_lsb] = points;
  return run_info_of(s);
}

// A receive run without sockets: its trackers place frames as the pipeline does.
struct fake_run {
  receive_run run;
  std::vector<uint8_t> frame;
  fake_run() {
    run.info = info_of();
    run.trackers = {tracker_create(lines), tracker_create(lines)};
    frame.resize(run.info.frame_size);
  }
  // The frame of `line`, its samples all `value`, handed to the sink as port 7539's.
  void send(line_sink* sink, int line, int16_t value) {
    frame[0] = static_cast<uint8_t>(line);
    frame[1] = 0;
    for (int j = 0; j < points; ++j) {
      frame[2 + 2 * j] = static_cast<uint8_t>(value & 0xFF);
      frame[3 + 2 * j] = static_cast<uint8_t>((value >> 8) & 0xFF);
    }
    const uint64_t place = tracker_receive(&run.trackers[0], line);
    sink->take_line({0, place, frame.data(), steady::now()});
  }
};

TEST(ScanKeeper, KeepsEachPlaceInTheSweepOrderAndLostOnesAbsent) {
  fake_run f;
  scan_keeper keeper(&f.run, steady::now(), 2 * lines);
  for (int place = 0; place < 2 * lines; ++place) {
    if (place == 3 || place == 12) continue;  // lost on the way
    f.send(&keeper, sequence_line(place, lines), static_cast<int16_t>(100 + place));
  }
  EXPECT_TRUE(keeper.full());
  const scan_block b = keeper.take();
  ASSERT_EQ(b.rows, 2u * lines);
  for (size_t r = 0; r < b.rows; ++r) {
    const bool lost = r == 3 || r == 12;
    EXPECT_EQ(b.present[r], lost ? 0 : 1) << r;
    EXPECT_EQ(block_sample(b, r, points - 1), lost ? 0 : 100 + static_cast<int>(r)) << r;
  }
  EXPECT_EQ(b.counts[0].lost, 2u);
  // The return sweep's rows run from line 9 to 0; the picture takes them by line.
  std::vector<float> samples;
  std::vector<uint8_t> present;
  block_sweep_lines(b, 1, &samples, &present);
  EXPECT_EQ(samples[0], 100 + 19);                  // line 0 is place 19
  EXPECT_EQ(present[sequence_line(12, lines)], 0);  // place 12 was lost
  EXPECT_EQ(block_last_whole_sweep(b), std::optional<uint64_t>(1));
}

TEST(SweepQueue, ASlowConsumerGetsTheNewestSweepsAndTheCountOfThoseItMissed) {
  fake_run f;
  sweep_queue queue(&f.run, steady::now(), 2, 0);
  constexpr int sweeps = 7;
  for (int place = 0; place < sweeps * lines; ++place) f.send(&queue, sequence_line(place, lines), static_cast<int16_t>(place / lines));
  queue.run_ended();
  std::vector<uint64_t> got;
  uint64_t missed = 0;
  while (auto b = queue.pop(0)) {
    got.push_back(b->first_place / lines);
    missed += b->missed;
    EXPECT_EQ(block_sample(*b, 0, 0), static_cast<int16_t>(got.back()));
    // What the queue had when it handed this one over: all seven ended, the last of them newest.
    EXPECT_EQ(b->ended, 7u);
    EXPECT_EQ(b->newest, 6u);
  }
  EXPECT_EQ(got, (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(missed, 5u);
  EXPECT_EQ(queue.missed_total(), 5u);
  EXPECT_TRUE(queue.drained());
}

TEST(SweepQueue, ASweepWhoseLastLineIsLostIsHandedOverWhenTheNextBegins) {
  fake_run f;
  sweep_queue queue(&f.run, steady::now(), 4, 0);
  // Both copies of the end line lost: one of them alone would be taken for the other.
  for (int place = 0; place < lines + 3; ++place)
    if (place != lines - 1 && place != lines) f.send(&queue, sequence_line(place, lines), 1);
  auto first = queue.pop(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->present[lines - 1], 0);
  EXPECT_FALSE(queue.pop(0)) << "the second sweep is not complete yet";
}

// The receiving thread hands sweeps over while another takes them (ThreadSanitizer watches).
TEST(SweepQueue, HandsOverAcrossThreadsUpToItsLimit) {
  fake_run f;
  sweep_queue queue(&f.run, steady::now(), 1, 50);
  std::thread receiver([&] {
    for (int place = 0; place < 80 * lines && !queue.full(); ++place) f.send(&queue, sequence_line(place, lines), 0);
    queue.run_ended();
  });
  uint64_t got = 0, missed = 0;
  while (!queue.drained()) {
    if (auto b = queue.pop(10)) {
      ++got;
      missed += b->missed;
      // A queue of one hands over the newest sweep ended, and every other one ended it counted.
      EXPECT_EQ(b->newest, b->first_place / lines);
      EXPECT_EQ(got + missed, b->ended);
    }
  }
  receiver.join();
  EXPECT_EQ(got + missed, 50u);
  EXPECT_EQ(queue.handed_over(), 50u);
}

}  // namespace
