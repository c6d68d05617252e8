/* dk_sum: the consumer side of a DK channel for the benchmarks, in C, so that the
 * reader is not the limit of what a measurement path carries.
 *
 *   dk_sum [fd]      reads the stream of one DK channel from descriptor fd (default 0)
 *
 * The test peer (platform/testsupport/bc2_peer.py --dk-sum) hands it the channel's
 * socket. The stream is data frames back to back: BE16 destination PID, BE16 payload
 * length, BE32 handle, the payload. Once a second and at the end of the stream it prints
 * the totals as the peer's own report line:
 *
 *   {"ev": "datasum", "t": 12.345, "frames": n, "bytes": n, "backwards": n, "gaps": n}
 *
 * (t: CLOCK_MONOTONIC seconds; backwards: frames whose leading BE32 time stamp lies
 * before the previous one of the same handle; gaps: frames whose step from it exceeds
 * twice the smallest step seen for that handle). Handles beyond the table's 256 are
 * counted but not checked.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MAX_HANDLES 256
#define BUF_BYTES (1u << 20)

struct handle_state {
  uint32_t handle;
  uint32_t last_ts;
  uint32_t min_step;
  int seen;
};

static struct handle_state g_handles[MAX_HANDLES];
static unsigned g_handle_count;
static unsigned long long g_frames, g_bytes, g_backwards, g_gaps;

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static uint32_t be32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static struct handle_state* state_of(uint32_t handle) {
  for (unsigned i = 0; i < g_handle_count; i++)
    if (g_handles[i].handle == handle) return &g_handles[i];
  if (g_handle_count == MAX_HANDLES) return NULL;
  struct handle_state* s = &g_handles[g_handle_count++];
  memset(s, 0, sizeof *s);
  s->handle = handle;
  return s;
}

static void frame(uint32_t handle, const uint8_t* payload, uint32_t len) {
  g_frames++;
  g_bytes += len;
  if (len < 4) return;
  struct handle_state* s = state_of(handle);
  if (s == NULL) return;
  uint32_t ts = be32(payload);
  if (s->seen) {
    uint32_t step = ts - s->last_ts;
    if (step >= 0x80000000u) {
      g_backwards++;
    } else if (step != 0) {
      if (s->min_step == 0 || step < s->min_step) s->min_step = step;
      if (step > 2 * s->min_step) g_gaps++;
    }
  }
  s->last_ts = ts;
  s->seen = 1;
}

static void report(void) {
  printf("{\"ev\": \"datasum\", \"t\": %.3f, \"frames\": %llu, \"bytes\": %llu, \"backwards\": %llu, \"gaps\": %llu}\n",
         now_s(), g_frames, g_bytes, g_backwards, g_gaps);
  fflush(stdout);
}

int main(int argc, char** argv) {
  int fd = argc > 1 ? atoi(argv[1]) : 0;
  uint8_t* buf = malloc(BUF_BYTES);
  if (buf == NULL) {
    fprintf(stderr, "dk_sum: no memory for the buffer\n");
    return 1;
  }
  /* A socket handed over from a script may be in non-blocking mode. */
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  size_t have = 0;
  double next = now_s() + 1.0;
  for (;;) {
    ssize_t n = read(fd, buf + have, BUF_BYTES - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += (size_t)n;
    size_t at = 0;
    while (have - at >= 8) {
      uint32_t len = (uint32_t)buf[at + 2] << 8 | buf[at + 3];
      if (have - at < 8 + (size_t)len) break;
      frame(be32(buf + at + 4), buf + at + 8, len);
      at += 8 + len;
    }
    memmove(buf, buf + at, have - at);
    have -= at;
    double t = now_s();
    if (t >= next) {
      next += 1.0;
      if (next < t) next = t + 1.0;
      report();
    }
  }
  report();
  free(buf);
  return 0;
}
