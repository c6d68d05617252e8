// greio: the GUI engine's event channel between tasks and processes. A channel is
// the POSIX message queue "/gre-" plus the channel name; one message carries one
// event (name, target, data format string, data). The receiving side creates the
// queue, senders open it for writing.
//
// A process in a name scope of its own (environment WOX_NAMESPACE, the scope of the
// platform's named objects: its letters, digits, '_' and '-', at most 63) uses the
// queue "/gre.<scope>.<channel>" instead, so programs and test peers running side by
// side on one host each keep their own channels. gre_io_queue_name gives the name.
//
// Message layout (native byte order): u32 total length, u16 name length, u16 target
// length, u16 format length (each including its NUL), two unused bytes, the three
// NUL-terminated strings, padding to a multiple of 8 of the three lengths, data.
//
// The queue is created with permissions 0600 (a setting), 128 messages of 4096
// bytes by default; when the system refuses that depth the queue is opened with the
// largest depth that fits and one warning is logged. A queue that cannot be made at
// all leaves the reason in gre_io_open_failure(). Received messages are checked
// completely before they are unpacked.
#pragma once

#include <mqueue.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GRE_IO_MODE_CREATE 0
#define GRE_IO_MODE_CREATE_EXCL 1
#define GRE_IO_MODE_WRITE 2
#define GRE_IO_FLAG_NONBLOCK 16

#define GRE_IO_ERR_NONE 0
#define GRE_IO_ERR_UNKNOWN 1
#define GRE_IO_ERR_NOMEM 2
#define GRE_IO_ERR_ACCESS 3
#define GRE_IO_ERR_FULL 4
#define GRE_IO_ERR_TIMEOUT 5

#define GRE_IO_HEADER_SIZE 12

typedef struct gre_io_ops {
  mqd_t (*open)(const char* name, int oflag, ...);
  int (*close)(mqd_t q);
  int (*send)(mqd_t q, const char* data, size_t len, unsigned prio);
  ssize_t (*receive)(mqd_t q, char* data, size_t len, unsigned* prio);
  int (*unlink)(const char* name);
  int (*getattr)(mqd_t q, struct mq_attr* attr);
  int (*setattr)(mqd_t q, const struct mq_attr* attr, struct mq_attr* old);
} gre_io_ops_t;

typedef struct gre_io {
  int error_kind;
  int last_errno;
  char* queue_name;  // kept by the creating side, which unlinks the queue at close
  int mode;
  mqd_t queue;
  gre_io_ops_t ops;
} gre_io_t;

typedef struct gre_io_buffer {
  char* data;
  int capacity;
  int used;
} gre_io_buffer_t;

typedef struct gre_io_error {
  int code;
  int err;
} gre_io_error_t;

// Settings of the queues this process creates.
typedef struct gre_io_options {
  int depth;        // messages, default 128
  int message_size; // bytes, default 4096
  int permissions;  // default 0600
} gre_io_options_t;

// The process's defaults are the device's (128 messages of 4096 bytes, 0600) unless
// its environment gives others: WOX_GREIO_DEPTH (1..65536 messages) and
// WOX_GREIO_MSGSIZE (64..16777216 bytes). They are set by tests and tools that run
// many programs at once, never on the device: every queue of a user counts against
// one RLIMIT_MSGQUEUE. WOX_GREIO_ROOM_WAIT_MS (0..3600000, default 0) makes a receive
// queue that does not fit even with one message wait that long for room, trying again
// every 50 ms (one line when it starts waiting). A value out of range is refused with
// one line and the default is used.
void gre_io_set_options(const gre_io_options_t* options);  // null restores the process's defaults
void gre_io_get_options(gre_io_options_t* options);
// Why the last gre_io_open of this thread failed: the error, the queue's name and size
// and, for a system limit, the limit and what is in use ("greio: queue ... cannot be
// made: ..."); "" after an open that worked.
const char* gre_io_open_failure(void);
// The bytes Linux charges to the user's RLIMIT_MSGQUEUE for a queue of that many
// messages of that size.
long gre_io_queue_bytes(long depth, long message_size);
// What all queues of the user take now (named or not, of every program; found by
// trying limits in a child process), or -1 when it cannot be found.
long gre_io_user_queue_bytes(void);
// 1 when the channel name is acceptable: 1 to NAME_MAX - 5 characters of [A-Za-z0-9_.-].
int gre_io_valid_name(const char* channel);

// The queue name of a channel into out: in the given name scope ("" for none), or in
// this process's own when scope is null. 0, or -1 when the channel name is invalid
// or the name does not fit (out, or NAME_MAX).
int gre_io_queue_name(const char* scope, const char* channel, char* out, size_t size);

gre_io_t* gre_io_open(const char* channel, int mode);
void gre_io_close(gre_io_t* handle);
// 1 when the creating side's queue name still names its queue: a receiver of the same
// user may have taken the name over since (see gre_io_open), and its queue must then
// not be removed.
int gre_io_owns_name(gre_io_t* handle);
int gre_io_send(gre_io_t* handle, gre_io_buffer_t* buffer);
int gre_io_receive(gre_io_t* handle, gre_io_buffer_t** buffer);
gre_io_buffer_t* gre_io_serialize(gre_io_buffer_t* buffer, const char* target, const char* name, const char* format,
                                  const void* data, int size);
int gre_io_unserialize(gre_io_buffer_t* buffer, char** target, char** name, char** format, void** data);
gre_io_buffer_t* gre_io_size_buffer(gre_io_buffer_t* buffer, int capacity);
void gre_io_zero_buffer(gre_io_buffer_t* buffer);
void gre_io_free_buffer(gre_io_buffer_t* buffer);
void gre_io_get_error_codes(gre_io_t* handle, gre_io_error_t* out);
const char* gre_io_get_error_message(const gre_io_error_t* error);
int gre_io_max_message(gre_io_t* handle);
int gre_io_grow_buffer(gre_io_t* handle, gre_io_buffer_t* buffer);
int gre_io_depth(gre_io_t* handle);  // the queue's message capacity, or -1

// The receive path of an application's channel: unpacks a received message and
// queues its event into the application (empty target and format count as none).
// 0 when queued; -1 when the message is malformed or the application refused it.
struct gr_application;
int gre_io_queue_message(struct gr_application* app, gre_io_buffer_t* buffer);

extern const char* const gre_io_errors[6];

#ifdef __cplusplus
}

#include <string>

// The same as a string ("" when the name is refused), for C++ callers and tests.
inline std::string gre_io_queue_name_of(const std::string& channel, const char* scope = nullptr) {
  char name[300];
  return gre_io_queue_name(scope, channel.c_str(), name, sizeof name) == 0 ? std::string(name) : std::string();
}
#endif
