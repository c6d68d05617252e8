// GUI engine runtime core: the interface of the engine that every render back end,
// plugin, script library and the warning supervisor builds on.
//
// The engine is written C-style: an application object owns a set of managers, each
// an operation table whose first word is the table's size in bytes, followed by the
// manager's operations (each taking the table first) and then its private state.
// Everything the engine does happens on one main loop: any thread may queue events,
// and the loop dispatches them one at a time to listeners whose name pattern
// matches. Around that loop sit the containers (sorted string maps of interned keys,
// the process-wide string pool, dynamic arrays), the data format notation that
// describes every typed value, the data manager of named variables, the timer
// manager, the engine log and a small porting layer.
//
// Functions return 0 for success and -1 for failure, lookups null. Every read of time
// goes through one clock seam (monotonic by default) that tests replace with a
// manual clock.
#pragma once

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gr_application gr_application_t;
typedef struct gr_iomgr gr_iomgr_t;
typedef struct gr_datamgr gr_datamgr_t;
typedef struct gr_timermgr gr_timermgr_t;
typedef struct gr_modelmgr gr_modelmgr_t;
typedef struct gr_fiomgr gr_fiomgr_t;
typedef struct gr_actionmgr gr_actionmgr_t;
typedef struct gr_rendermgr gr_rendermgr_t;
typedef struct gr_screenmgr gr_screenmgr_t;
typedef struct gr_resourcemgr gr_resourcemgr_t;

#define GR_FMT_PRINTF(a, b) __attribute__((format(printf, a, b)))

/* ------------------------------------------------------------------------------ */
/* Clock seam                                                                       */
/* ------------------------------------------------------------------------------ */

// The source of every time the engine reads. now_ns gives nanoseconds of a
// monotonic time line; wait_until blocks on the condition (which must have been set
// up with gr_cond_init) until it is signalled or the deadline of that time line has
// passed, and returns ETIMEDOUT only when the deadline has passed.
typedef struct gr_clock_ops {
  int64_t (*now_ns)(void* ctx);
  int (*wait_until)(void* ctx, pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadline_ns);
  void* ctx;
} gr_clock_ops_t;

void gr_clock_set(const gr_clock_ops_t* ops);  // null restores the monotonic clock
int64_t gr_clock_now_ns(void);
int gr_clock_wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadline_ns);
int gr_cond_init(pthread_cond_t* cond);  // a condition whose timed waits use the monotonic clock

// A manual clock for tests: time stands still until advanced; waits poll it.
void gr_clock_use_manual(int64_t start_ns);
void gr_clock_manual_advance_ns(int64_t delta_ns);
void gr_clock_manual_advance_ms(int64_t delta_ms);

/* ------------------------------------------------------------------------------ */
/* Engine log                                                                       */
/* ------------------------------------------------------------------------------ */

extern int32_t g_debug_log_level;  // process-wide active level, 0 at start

typedef void (*gr_log_writer_t)(gr_application_t* app, int level, const char* text, void* user);
typedef void (*gr_perf_cb_t)(gr_application_t* app, const char* category, const char* operation,
                             const char* object, int64_t elapsed_ms);

void gre_app_log(gr_application_t* app, int level, const char* fmt, ...) GR_FMT_PRINTF(3, 4);
void gre_app_vlog(gr_application_t* app, int level, const char* fmt, va_list ap) GR_FMT_PRINTF(3, 0);
int gre_log_format(char* buf, size_t size, gr_application_t* app, int level, const char* fmt, va_list ap)
    GR_FMT_PRINTF(5, 0);
void gre_default_log_writer(gr_application_t* app, int level, const char* text, void* user);
gr_log_writer_t gr_register_log_cb(gr_application_t* app, gr_log_writer_t writer, void* user, void** prev_user);
void gr_register_perf_cb(gr_application_t* app, gr_perf_cb_t cb);
void perf_log(gr_application_t* app, const char* category, const char* name, double value, const char* unit);
int gre_log_syslog_prio(int level);  // 0x90 plus the severity of the level
// Test hook: when set, lines bound for the system log go to sink instead.
typedef void (*gre_log_sink_t)(int prio, const char* text);
void gre_log_set_sink(gre_log_sink_t sink);

/* ------------------------------------------------------------------------------ */
/* Containers                                                                       */
/* ------------------------------------------------------------------------------ */

typedef struct gr_string_map_entry {
  const char* key;  // interned in the process-wide pool
  void* value;      // null means absent
} gr_string_map_entry_t;

typedef struct gr_string_map {
  int32_t count;
  int32_t capacity;
  int32_t depth;
  int32_t pending;
  gr_string_map_entry_t* entries;
} gr_string_map_t;
typedef gr_string_map_t gr_arg_map_t;

typedef int (*gr_string_map_cb_t)(const char* key, void* value, void* user);

gr_string_map_t* gr_string_map_create(int capacity);
void gr_string_map_destroy(gr_string_map_t* map, gr_string_map_cb_t cb, void* user);
void* gr_string_map_set(gr_string_map_t* map, const char* key, void* value);
void* gr_string_map_get(gr_string_map_t* map, const char* key);
void* gr_string_map_getl(gr_string_map_t* map, const char* key, int len);
const char** gr_string_map_find_prefix(gr_string_map_t* map, const char* prefix, int* count);
int gr_string_map_traverse(gr_string_map_t* map, gr_string_map_cb_t cb, void* user, int direction);
int gr_string_map_get_size(gr_string_map_t* map);
void gr_string_map_get_metrics(gr_string_map_t* map, int* live, int* capacity, int* entry_bytes, int* header_bytes);
int gr_string_map_cb_free(const char* key, void* value, void* user);

gr_arg_map_t* gr_arg_map_create(int capacity);
void gr_arg_map_destroy(gr_arg_map_t* map, gr_string_map_cb_t cb, void* user);
void* gr_arg_map_set(gr_arg_map_t* map, const char* key, void* value);
void* gr_arg_map_get(gr_arg_map_t* map, const char* key);
void* gr_arg_map_getl(gr_arg_map_t* map, const char* key, int len);
int gr_arg_map_traverse(gr_arg_map_t* map, gr_string_map_cb_t cb, void* user, int direction);
int gr_arg_map_get_size(gr_arg_map_t* map);
void gr_arg_map_get_metrics(gr_arg_map_t* map, int* live, int* capacity, int* entry_bytes, int* header_bytes);
int gr_arg_map_cb_free(const char* key, void* value, void* user);

typedef struct gr_string_pool gr_string_pool_t;
gr_string_pool_t* gr_string_pool_create(int buckets);
void gr_string_pool_destroy(gr_string_pool_t* pool);
void gr_string_pool_rehash(gr_string_pool_t* pool, int buckets);
const char* gr_str_get(gr_string_pool_t* pool, const char* text);
int gr_str_contains(gr_string_pool_t* pool, const char* text);
void gr_str_ref(gr_string_pool_t* pool, const char* str);
void gr_str_free(gr_string_pool_t* pool, const char* str);
void gr_str_traverse(gr_string_pool_t* pool, void (*cb)(const char* str, int refs, void* user), void* user);
int gr_string_pool_count(gr_string_pool_t* pool);  // number of pooled strings

typedef int (*gr_compare_t)(const void* a, const void* b);

typedef struct gr_darray {
  uint32_t elem_size;
  int32_t count;
  int32_t capacity;
  gr_compare_t compare;
  uint8_t* items;
} gr_darray_t;

typedef struct gr_darray_iterator gr_darray_iterator_t;
struct gr_darray_iterator {
  gr_darray_t* array;
  int32_t index;
  int32_t wrap;
  void* (*first)(gr_darray_iterator_t* it);
  void* (*last)(gr_darray_iterator_t* it);
  void* (*next)(gr_darray_iterator_t* it, int min, int max);
  void* (*prev)(gr_darray_iterator_t* it, int min, int max);
  void* (*cur)(gr_darray_iterator_t* it);
  void* (*set)(gr_darray_iterator_t* it, int min, int max, int index);
};

gr_darray_t* gr_darray_create(uint32_t elem_size, int capacity, gr_compare_t compare);
void gr_darray_free(gr_darray_t* a);
int gr_darray_size(gr_darray_t* a);
void* gr_darray_items(gr_darray_t* a);
void* gr_darray_item(gr_darray_t* a, int index);
int gr_darray_grow(gr_darray_t* a);
int gr_darray_add(gr_darray_t* a, const void* elem, int index);
int gr_darray_rem(gr_darray_t* a, const void* elem);
int gr_darray_merge(gr_darray_t* dst, gr_darray_t* src);
void gr_darray_clear(gr_darray_t* a);
int gr_darray_qsort(gr_darray_t* a, gr_compare_t compare);
void* gr_darray_bsearch_index(gr_darray_t* a, const void* key, gr_compare_t compare, int* index);
void* gr_darray_bsearch(gr_darray_t* a, const void* key, gr_compare_t compare);
void gr_darray_get_metrics(gr_darray_t* a, int* count, int* capacity, int* elem_size, int* header_bytes);
gr_darray_iterator_t* gr_darray_iterator_create(gr_darray_t* a, int wrap);
void gr_darray_iterator_free(gr_darray_iterator_t* it);
void* gr_darray_iter_first(gr_darray_iterator_t* it);
void* gr_darray_iter_last(gr_darray_iterator_t* it);
void* gr_darray_iter_next(gr_darray_iterator_t* it, int min, int max);
void* gr_darray_iter_prev(gr_darray_iterator_t* it, int min, int max);
void* gr_darray_iter_cur(gr_darray_iterator_t* it);
void* gr_darray_iter_set(gr_darray_iterator_t* it, int min, int max, int index);

void* gr_bsearch(const void* key, const void* base, int count, size_t size, int* index,
                 int (*compare)(const void* key, const void* elem));

#define GR_MATCH_ALL 2
#define GR_MATCH_EXACT 3
#define GR_MATCH_CONTAINS 4
typedef struct gr_string_match {
  int kind;
  char* text;
} gr_string_match_t;
gr_string_match_t* gr_string_match_compile(const char* pattern);
int gr_string_match_matches(const gr_string_match_t* m, const char* name);
void gr_string_match_free(gr_string_match_t* m);

int64_t gr_snapshot_time(void);  // milliseconds of the engine's clock
int64_t gr_snapshot_app_time(gr_application_t* app);

/* ------------------------------------------------------------------------------ */
/* Data format notation and argument maps                                          */
/* ------------------------------------------------------------------------------ */

#define GR_FMT_TEXT 0
#define GR_FMT_UNSIGNED 1
#define GR_FMT_SIGNED 2
#define GR_FMT_FLOAT 4

extern const char* const DATA_FORMAT_TYPE_STR[10];

typedef struct gr_arg_def {
  uint32_t id;
  const char* name;
  const char* format;
} gr_arg_def_t;

// Objects against which data references resolve; every word optional.
typedef struct gr_model_context {
  gr_application_t* app;
  void* screen;
  void* control;
  void* reserved1;
  void* reserved2;
  void* layer;
  void* layer_instance;
} gr_model_context_t;

typedef void (*gr_arg_cb_t)(uint32_t id, void* value, void* user);
typedef void* (*gr_fmt_alloc_t)(size_t size, void* ctx);

#define GR_ARGMAP_PLAIN 1
#define GR_ARGMAP_REFS 2
#define GR_ARGMAP_ASSIGN 4
#define GR_ARGMAP_REMOVE 8

int gr_format_calculate_size_and_unit(const char* format, const void* data, int len, int* unit);
int gr_format_calculate_size(const char* format, const void* data);
int gr_format_compare(const char* a, const char* b);
// Decodes the first item: size, type letter and count; -1 when there is none.
int gr_format_first_item(const char* format, int* size, char* type, int* count);
void* gr_format_str_to_type(const char* format, const char* text);
void* gr_format_str_to_type_alloc(const char* format, const char* text, gr_fmt_alloc_t alloc, void* ctx);
void* internal_fmt_malloc(size_t size, void* ctx);
void* gr_format_type_to_type(const char* src_format, const char* dst_format, const void* src);
// Same with the source's length known: a text source is read at most len bytes.
void* gr_format_type_to_type_len(const char* src_format, const char* dst_format, const void* src, int len);
void* gr_format_float_to_type(const char* dst_format, const void* src);
void* gr_format_uint_to_type(const char* dst_format, int src_size, const void* src);
void* gr_format_int_to_type(const char* dst_format, int src_size, const void* src);
int gr_format_make_int(const char* format, const void* data, int32_t* out);
int gr_format_make_float(const char* format, const void* data, float* out);
int gr_argmap_parse(gr_model_context_t* ctx, gr_arg_map_t* map, int flags, const gr_arg_def_t* defs,
                    gr_arg_cb_t cb, void* user);
int gr_arg_parse(gr_model_context_t* ctx, const char* text, const gr_arg_def_t* defs, gr_arg_cb_t cb, void* user);
char* gr_argmap_concat(gr_arg_map_t* map, const char* assign, const char* separator);
int perform_assignment(gr_model_context_t* ctx, const char* key, const char* value);

// Data keys (variable references "${...}"), resolved against the model.
char* resolve_data_key(gr_application_t* app, void* object, void* layer, const char* text);
void* redirect_data_key(gr_application_t* app, void* object, void* layer, const char* text, char** last_key);
// redirect_data_key where a text is expected (an event or action name): a text that
// is no reference is returned as it is; a reference gives a heap copy of the text
// variable, or of a number variable's canonical text, stored in *to_free for the
// caller to free; null when the variable is missing or cannot be made a text.
const char* redirect_data_key_text(gr_application_t* app, void* object, void* layer, const char* text,
                                   char** to_free);
// 1 when the format's first item is a text ("1s0").
int gr_format_is_text(const char* format);
int coerce_data_key_into_formatted_value(gr_application_t* app, void* object, const char* format, const char* text,
                                         void** value, char** key);

/* ------------------------------------------------------------------------------ */
/* Events, event queue and main loop                                                */
/* ------------------------------------------------------------------------------ */

typedef struct gr_event {
  const char* name;
  const char* target;
  const char* format;
  uint32_t dispatch_time;
  int32_t data_size;
  void* data;
} gr_event_t;

typedef void (*gr_io_listener_t)(gr_iomgr_t* io, gr_event_t* event, void* user);
typedef void (*gr_io_callback_t)(gr_iomgr_t* io, void* data);

struct gr_iomgr {
  size_t size;
  int (*init)(gr_iomgr_t* io, gr_application_t* app, const char* options);
  void (*fini)(gr_iomgr_t* io);
  int (*add_listener)(gr_iomgr_t* io, const char* pattern, gr_io_listener_t cb, void* user);
  int (*rem_listener)(gr_iomgr_t* io, gr_io_listener_t cb, void* user);
  int (*trigger_event)(gr_iomgr_t* io, gr_event_t* event);
  int (*trigger_callback)(gr_iomgr_t* io, gr_io_callback_t fn, void* data);
  int (*queue_event)(gr_iomgr_t* io, gr_event_t* event);
  int (*queue_compress_event)(gr_iomgr_t* io, gr_event_t* event);
  int (*queue_callback)(gr_iomgr_t* io, gr_io_callback_t fn, void* data);
  int (*event_loop)(gr_iomgr_t* io, gr_event_t* first);
  int (*add_pointer_event)(gr_iomgr_t* io, const char* name);
  int (*rem_pointer_event)(gr_iomgr_t* io, const char* name);
  int (*is_pointer_event)(gr_iomgr_t* io, const char* name);
};

#define GR_IO_CB_EVENT "_gre._io_cb"
#define GR_IO_CB_FORMAT "8u1 func 8u1 data"
#define GR_EQ_DEFAULT_SIZE 4096
#define GR_EQ_DEFAULT_MAX (1024 * 1024)

gr_iomgr_t* gr_iomgr_create(void);
// Bytes an event with this much data takes in the queue.
int gr_eq_item_size(int data_size);
// Current state of the queue, for diagnostics and tests.
void gr_iomgr_get_queue_info(gr_iomgr_t* io, int* events, int* current_size, int* resized_size);
int gr_iomgr_loop_running(gr_iomgr_t* io);
// 1 when the loop runs on a thread other than the caller's: model objects then
// belong to the loop and are changed only through callbacks queued onto it.
int gr_iomgr_foreign_thread(gr_iomgr_t* io);

void gr_mt_get_point_data(uint16_t out[6], const void* data, int index);
void gr_mt_set_point_element(void* data, int16_t value, int array, int index);
int gr_mt_get_event_data_size(int n);
char* gr_mt_get_event_fmt_string(gr_application_t* app, int n);

/* ------------------------------------------------------------------------------ */
/* Data manager                                                                     */
/* ------------------------------------------------------------------------------ */

typedef void (*gr_data_listener_t)(gr_datamgr_t* dm, const char** keys, int count, void* user);
typedef void (*gr_data_miss_t)(gr_datamgr_t* dm, const char* key, void* user);
typedef void (*gr_data_release_t)(void* value);
typedef int (*gr_data_traverse_t)(const char* key, const char* format, void* value, void* user);

#define GR_DATA_BOUND 0
#define GR_DATA_OWNED 1

struct gr_datamgr {
  size_t size;
  int (*init)(gr_datamgr_t* dm, gr_application_t* app, const char* options);
  void* reserved;
  int (*create_data_entry)(gr_datamgr_t* dm, const char* key, const char* format, int kind, void* storage);
  int (*set_data)(gr_datamgr_t* dm, const char* key, void* value, int mode, gr_data_release_t release);
  const char* (*get_format)(gr_datamgr_t* dm, const char* key);
  void* (*get_data)(gr_datamgr_t* dm, const char* key, void* def);
  const char** (*find_for_prefix)(gr_datamgr_t* dm, const char* prefix, int* count);
  int (*get_type)(gr_datamgr_t* dm, const char* key);
  void* (*get_validated_data)(gr_datamgr_t* dm, const char* key);
  int (*add_listener)(gr_datamgr_t* dm, gr_data_listener_t cb, void* user);
  int (*rem_listener)(gr_datamgr_t* dm, gr_data_listener_t cb, void* user);
  void (*hold_listener)(gr_datamgr_t* dm);
  void (*release_listener)(gr_datamgr_t* dm);
  int (*get_largest_key)(gr_datamgr_t* dm);
  int (*traverse)(gr_datamgr_t* dm, gr_data_traverse_t cb, void* user);
  void (*get_metrics)(gr_datamgr_t* dm, int* vars, int* capacity, int* entry_bytes, int* header_bytes);
  int (*bind_event)(gr_datamgr_t* dm, gr_application_t* app, const char* key, const char* event);
  void (*add_miss_listener)(gr_datamgr_t* dm, gr_data_miss_t fn, void* user);
  // For threads other than the main loop: copies the value (text with its NUL) into
  // out under the lock; returns the value's size, or -1 when the key is missing or
  // the value does not fit. The format text (canonical) is returned through fmt.
  int (*copy_data)(gr_datamgr_t* dm, const char* key, void* out, int out_size, const char** fmt);
  // For data from outside: the value is size bytes in the given format. It is
  // converted into the variable's format (the variable is created with the given
  // format when missing) and stored as an owned copy; -1 when it cannot be.
  int (*set_data_sized)(gr_datamgr_t* dm, const char* key, const char* format, const void* value, int size);
};

gr_datamgr_t* gr_datamgr_create(void);
// Frees every variable and the manager (the manager set calls it when the
// application is destroyed).
void gr_datamgr_destroy(gr_datamgr_t* dm);
int gr_datamgr_format_index(const char* format);  // -1 for a format no variable can have

/* ------------------------------------------------------------------------------ */
/* Timer manager                                                                    */
/* ------------------------------------------------------------------------------ */

typedef struct gr_timer gr_timer_t;
typedef int (*gr_timer_cb_t)(gr_timer_t* timer, void* arg, int dropped);
typedef void (*gr_timer_release_t)(void* arg);

struct gr_timermgr {
  size_t size;
  int (*init)(gr_timermgr_t* tm, gr_application_t* app, const char* options);
  void (*fini)(gr_timermgr_t* tm);
  gr_timer_t* (*create)(gr_timermgr_t* tm, gr_timer_cb_t cb, gr_timer_release_t release, void* arg);
};

gr_timermgr_t* gr_timermgr_create(void);
gr_timer_t* gr_timer_create(gr_timermgr_t* tm, gr_timer_cb_t cb, gr_timer_release_t release, void* arg);
// 1 while a timer's deadline has passed and its callback has not run yet (asked on
// the main loop, with a manual clock: time moves only when the caller moves it).
int gr_timermgr_due(gr_timermgr_t* tm);
// Waits (at most timeout_ms of real time) until the timer thread has handed every
// timer whose deadline has passed to the main loop; 0, or -1 when it did not in time.
int gr_timermgr_wait_handover(gr_timermgr_t* tm, int timeout_ms);
int gr_timer_set(gr_timer_t* timer, int first_ms, int repeat_ms);
int gr_timer_reset(gr_timer_t* timer, int first_ms, int repeat_ms, int destroy);
int gr_timer_destroy(gr_timer_t* timer);
void* gr_timer_get_args(gr_timer_t* timer);
int gr_timer_is_armed(gr_timer_t* timer);

/* ------------------------------------------------------------------------------ */
/* Render manager (implemented by the render back end)                              */
/* ------------------------------------------------------------------------------ */

typedef struct gr_rect {
  int16_t x1, y1, x2, y2;  // inclusive
} gr_rect_t;

struct gr_rendermgr {
  size_t size;                                                             // 0
  gr_application_t* app;                                                   // 1
  const char* name;                                                        // 2
  int (*init)(gr_rendermgr_t* r, gr_application_t* app, const char* opts);  // 3
  void (*fini)(gr_rendermgr_t* r);                                         // 4
  int (*get_native_info)(gr_rendermgr_t* r, void* out);                    // 5
  int (*display_init)(gr_rendermgr_t* r, int w, int h, int fmt, int zero);  // 6
  int (*display_get_info)(gr_rendermgr_t* r, uint32_t out[7]);              // 7
  int (*display_update)(gr_rendermgr_t* r);                                 // 8
  int (*display_dump)(gr_rendermgr_t* r, void** out, int fmt);               // 9
  void* (*layer_attach)(gr_rendermgr_t* r, int index);  // 10
  int (*layer_config)(gr_rendermgr_t* r, void* layer, int16_t x1, int16_t y1, int16_t x2, int16_t y2, int fmt,
                      int mode);                                                      // 11
  int (*layer_flip)(gr_rendermgr_t* r, void* layer, gr_rect_t* rect);                  // 12
  void (*layer_detach)(gr_rendermgr_t* r, void* layer);                                // 13
  int (*layer_set_attr)(gr_rendermgr_t* r, void* layer, int attr, void* value, int size);  // 14
  int (*layer_get_attr)(gr_rendermgr_t* r, void* layer, int attr, void* out, int size);    // 15
  void* (*surface_create)(gr_rendermgr_t* r, int fmt, int w, int h, int a, int b, int c, int flags);  // 16
  void* (*surface_create_from)(gr_rendermgr_t* r, void* pixels, int w, int h, int stride, int fmt);    // 17
  void (*surface_free)(gr_rendermgr_t* r, void* surface);                                               // 18
  int (*surface_set_attr)(gr_rendermgr_t* r, void* surface, int attr, void* value, int size);  // 19
  int (*surface_get_attr)(gr_rendermgr_t* r, void* surface, int attr, void* out, int size);    // 20
  int (*surface_lock)(gr_rendermgr_t* r, void* surface, void** pixels);                        // 21
  void (*surface_unlock)(gr_rendermgr_t* r, void* surface);                                    // 22
  int (*draw_begin)(gr_rendermgr_t* r, void* surface, void* layer);  // 23
  int (*draw_end)(gr_rendermgr_t* r);                                // 24
  int (*draw_enable)(gr_rendermgr_t* r, int attr, void* value, int size);  // 25
  int (*draw_disable)(gr_rendermgr_t* r, int attr);                        // 26
  int (*add_clip)(gr_rendermgr_t* r, gr_rect_t* rect);                     // 27
  int (*remove_clip)(gr_rendermgr_t* r);                                   // 28
  int (*get_clip)(gr_rendermgr_t* r, gr_rect_t* out);                      // 29
  void (*add_translation)(gr_rendermgr_t* r, int dx, int dy);              // 30
  void (*get_translation)(gr_rendermgr_t* r, int* x, int* y);              // 31
  void (*rem_translation)(gr_rendermgr_t* r, int dx, int dy);              // 32
  void (*draw_fill)(gr_rendermgr_t* r, gr_rect_t* rect, uint32_t colour);  // 33
  void (*draw_rect)(gr_rendermgr_t* r, gr_rect_t* rect, uint32_t colour);  // 34
  void (*draw_path)(gr_rendermgr_t* r, void* path, uint32_t fill, uint32_t line, int one);  // 35
  int (*draw_blit)(gr_rendermgr_t* r, void* src, gr_rect_t* srect, void* dst, gr_rect_t* drect);  // 36
  void (*draw_image)(gr_rendermgr_t* r, void* image, float x, float y, int w, int h, float cx, float cy);  // 37
  void (*draw_text)(gr_rendermgr_t* r, int x, int y, const char* text, int len, void* font_desc);         // 38
  void* (*image_create)(gr_rendermgr_t* r, const char* path, int fmt, int* wh, int* out_size);             // 39
  void (*image_free)(gr_rendermgr_t* r, void* image);                                                    // 40
  int (*image_set_attr)(gr_rendermgr_t* r, void* image, int attr, void* value, int size);                // 41
  int (*image_get_attr)(gr_rendermgr_t* r, void* image, int attr, void* out, int size);                  // 42
  void* (*font_create)(gr_rendermgr_t* r, const char* path, void* desc, int* out_size);                   // 43
  void (*font_free)(gr_rendermgr_t* r, void* font);                                                      // 44
  int (*font_get_info)(gr_rendermgr_t* r, void* font, void* out);                                        // 45
  int (*extent_text)(gr_rendermgr_t* r, const char* text, int len, void* desc, void* line);              // 46
  void* (*get_extension)(gr_rendermgr_t* r, const char* name);                                           // 47
  int (*display_start)(gr_rendermgr_t* r);                                                               // 48
  void* (*path_create)(gr_rendermgr_t* r, int two, float* points, int four, int flags);                  // 49
  void (*path_free)(gr_rendermgr_t* r, void* path);                                                      // 50
  int (*get_render_target)(gr_rendermgr_t* r, void* out[2]);  // 51
  void* reserved52[2];
  void (*clear)(gr_rendermgr_t* r, gr_rect_t* rect);  // 54
};

// The render manager's optional "batcher" extension (get_extension "batcher"): the
// drawing of a screen's render pass goes into that screen's batch object, created on
// the screen's first pass, selected before the pass draws and ended after it. The
// batcher owns its batch objects (freed with the render manager).
typedef struct gr_batcher gr_batcher_t;
struct gr_batcher {
  size_t size;
  void* (*create)(gr_batcher_t* b, const char* screen);
  int (*select)(gr_batcher_t* b, void* batch);
  int (*end)(gr_batcher_t* b, void* batch);
};

// Link seam: the render back end defines it (a stand-in returns the memory render
// manager until it exists).
gr_rendermgr_t* gr_rendermgr_create(void);

// A render manager that draws fills and clears into an ARGB8888 buffer in memory
// and records every operation it is asked for as one text line.
gr_rendermgr_t* gr_memrender_create(int width, int height);
// The same with a number of display layers (0 to 16), each with its own buffer;
// surfaces are pixel buffers that draw_begin can target and draw_blit can read.
gr_rendermgr_t* gr_memrender_create_layers(int width, int height, int layers);
uint32_t gr_memrender_layer_pixel(gr_rendermgr_t* r, int layer, int x, int y);
// Makes the next count calls of op fail ("display_init", "display_get_info",
// "layer_attach", "surface_create").
void gr_memrender_fail(gr_rendermgr_t* r, const char* op, int count);
int gr_memrender_op_count(gr_rendermgr_t* r);
const char* gr_memrender_op(gr_rendermgr_t* r, int index);
uint32_t gr_memrender_pixel(gr_rendermgr_t* r, int x, int y);
void gr_memrender_clear_ops(gr_rendermgr_t* r);
// The clip in force (display coordinates) when line index was recorded: 1 with the
// clip stored, 0 when none was in force, -1 for no such line.
int gr_memrender_op_clip(gr_rendermgr_t* r, int index, gr_rect_t* clip);
int gr_memrender_layer_count(gr_rendermgr_t* r);
// init option "batcher": the memory render manager then offers a batcher that
// records "batch_create <screen>", "batch_select <n>" and "batch_end <n>".
void gr_memrender_size(gr_rendermgr_t* r, int* width, int* height);
// Images and fonts the memory render manager can "load": a path whose last
// components equal name gives an image of that size and colour (at the requested
// size when one is asked) or a synthetic font.
void gr_memrender_add_image(gr_rendermgr_t* r, const char* name, int width, int height, uint32_t colour);
void gr_memrender_add_font(gr_rendermgr_t* r, const char* name);
// The same with a nine-patch guide record (copied) for the image.
void gr_memrender_add_image9(gr_rendermgr_t* r, const char* name, int width, int height, uint32_t colour,
                             const struct gr_ninepatch_guide* guide);

/* ------------------------------------------------------------------------------ */
/* Other managers (their own parts of the engine fill them in)                      */
/* ------------------------------------------------------------------------------ */

// The object model, data keys, actions, render extensions, rectangles and the file
// I/O manager have their interface in gui/engine/model.h; these tables are declared
// here because the application's manager set holds them.
typedef struct gr_renderext_handler gr_renderext_handler_t;

struct gr_modelmgr {
  size_t size;
  int (*init)(gr_modelmgr_t* mm, gr_application_t* app, const char* options);
  void* reserved;  // the model manager has no finaliser
  int (*load)(gr_modelmgr_t* mm, int mode, const char* source);
  int (*rext_add)(gr_modelmgr_t* mm, const gr_renderext_handler_t* handler);
  const gr_renderext_handler_t* (*rext_find)(gr_modelmgr_t* mm, const char* name);
  int (*animation_tween_add)(gr_modelmgr_t* mm, void* tween);
  int (*animation_tween_rem)(gr_modelmgr_t* mm, const char* name);
  void* (*animation_tween_get)(gr_modelmgr_t* mm, const char* name);
  int (*render_effect_add)(gr_modelmgr_t* mm, void* effect);
  int (*render_effect_rem)(gr_modelmgr_t* mm, const char* name);
  void* (*render_effect_get)(gr_modelmgr_t* mm, const char* name);
};

typedef void* gr_fio_handle_t;
struct gr_fiomgr {
  size_t size;
  uintptr_t stream_flag;  // non-zero when handles are themselves stdio streams
  int (*init)(gr_fiomgr_t* fm, gr_application_t* app, const char* options);
  void (*fini)(gr_fiomgr_t* fm);
  gr_fio_handle_t (*open)(gr_fiomgr_t* fm, const char* path, const char* mode);
  size_t (*read)(gr_fiomgr_t* fm, void* buf, size_t size, size_t count, gr_fio_handle_t h);
  int (*seek)(gr_fiomgr_t* fm, gr_fio_handle_t h, long offset, int origin);
  int (*getc)(gr_fiomgr_t* fm, gr_fio_handle_t h);
  char* (*gets)(gr_fiomgr_t* fm, char* buf, int size, gr_fio_handle_t h);
  long (*tell)(gr_fiomgr_t* fm, gr_fio_handle_t h);
  int (*scan)(gr_fiomgr_t* fm, gr_fio_handle_t h, const char* format, ...);
  int (*close)(gr_fiomgr_t* fm, gr_fio_handle_t h);
  int (*eof)(gr_fiomgr_t* fm, gr_fio_handle_t h);
  int (*error)(gr_fiomgr_t* fm, gr_fio_handle_t h);
  int (*ungetc)(gr_fiomgr_t* fm, int c, gr_fio_handle_t h);
  int (*iterate)(gr_fiomgr_t* fm);
};

typedef struct gr_action_context gr_action_context_t;
typedef void (*gr_action_handler_t)(gr_action_context_t* ctx, const char* action, gr_arg_map_t* args, void* user);
typedef void (*gr_action_unknown_t)(gr_action_context_t* ctx, const char* action, gr_arg_map_t* args);

struct gr_actionmgr {
  size_t size;
  int (*init)(gr_actionmgr_t* am, gr_application_t* app, const char* options);
  void (*fini)(gr_actionmgr_t* am);  // frees the registry (reserved slot of the table)
  gr_action_handler_t (*add_action)(gr_actionmgr_t* am, const char* name, gr_action_handler_t fn, void* user);
  int (*rem_action)(gr_actionmgr_t* am, const char* name);
  void (*invoke)(gr_actionmgr_t* am, gr_action_context_t* ctx, const char* name, gr_arg_map_t* args);
  int (*add_unknown_handler)(gr_actionmgr_t* am, gr_action_unknown_t fn);
  int (*rem_unknown_handler)(gr_actionmgr_t* am, gr_action_unknown_t fn);
};

// Screen record; the screen manager keeps further state behind these fields.
typedef struct gr_screen {
  uint32_t kind;  // 6
  void* actions;  // gr_action_t list
  char* name;
  uint32_t flags;  // bit 0: default screen, bit 1: rebuild the focus list
  gr_application_t* app;
  gr_darray_t* instances;  // gr_layer_instance_t*, in index order
} gr_screen_t;

struct gr_screenmgr {
  size_t size;
  int (*init)(gr_screenmgr_t* sm, gr_application_t* app, const char* options);
  void (*fini)(gr_screenmgr_t* sm);
  gr_screen_t* (*screen_create)(gr_screenmgr_t* sm, const char* name, gr_application_t* app);
  void (*screen_free)(gr_screenmgr_t* sm, gr_screen_t* screen);
  int (*add_layer)(gr_screenmgr_t* sm, gr_screen_t* screen, void* instance);  // 5
  int (*layer_attach)(gr_screenmgr_t* sm, void* instance, int draw_mode, int shown);  // 6
  int (*render)(gr_screenmgr_t* sm, gr_screen_t* screen, int flags);           // 7
  void* reserved8;
  int (*flatten)(gr_screenmgr_t* sm, gr_screen_t* screen, void* surface, void* render_layer, int low, int high,
                 int flags);  // 9
  void (*set_flags)(gr_screenmgr_t* sm, gr_screen_t* screen, uint32_t flags);  // 10
  void (*add_dirty)(gr_screenmgr_t* sm, gr_rect_t* rect);              // 11
  int (*get_layer_translation)(gr_screenmgr_t* sm, const char* layer, int* x, int* y);  // 12
  gr_darray_t* (*object_hit)(gr_screenmgr_t* sm, gr_screen_t* screen, const char* event, int x, int y);  // 13
  int (*control_iterate)(gr_screenmgr_t* sm, gr_screen_t* screen, int (*cb)(void* layer, void* control, void* user),
                         void* user);  // 14
  void* focus_next;                                        // 15
  void* focus_prev;                                        // 16
  int (*focus_set)(gr_screenmgr_t* sm, void* control);     // 17
  void* focus_direction;                                   // 18
  void* (*focus_get)(gr_screenmgr_t* sm);                  // 19
  void* transitions[6];                                    // 20 .. 25
  gr_screen_t* (*get_current_screen)(gr_screenmgr_t* sm);  // 26
};

// Font description passed to the render manager's font and text operations.
typedef struct gr_font_desc {
  void* font;      // the render manager's font object
  uint32_t one;    // always 1
  uint32_t flags;  // GR_FONT_*
  uint32_t size;   // point size
  int32_t letter_spacing;
  int32_t word_spacing;
  int32_t line_height;  // percent of the font height
  uint32_t colour;
  uint32_t outline_colour;
} gr_font_desc_t;
#define GR_FONT_WRAP 0x2
#define GR_FONT_UNDERLINE 0x4
#define GR_FONT_CURSOR 0x10
#define GR_FONT_KERNING 0x20

// Extent of a line of text (extent_text's in/out record).
typedef struct gr_extent_line {
  int16_t width, height;
} gr_extent_line_t;
// Image attribute 0: the image's size and its nine-patch guide record (or null).
typedef struct gr_image_attr0 {
  uint16_t width, height;
  void* guide;  // gr_ninepatch_guide_t*
} gr_image_attr0_t;
// Nine-patch guide record: word 0 flags (byte 0 horizontal guide present, byte 1
// vertical), words 1/2 start and width of the stretched columns, words 5/6 start
// and height of the stretched rows; the other words belong to the image loader.
typedef struct gr_ninepatch_guide {
  uint32_t w[13];
} gr_ninepatch_guide_t;

// Resource manager: images, fonts and whole files shared by reference count from
// named pools with optional size limits (least recently requested evicted first).
typedef struct gr_resource_ref gr_resource_ref_t;
// Loads one resource; 0 with the data and its size, -1 on failure.
typedef int (*gr_res_alloc_t)(gr_resourcemgr_t* rm, const char* name, intptr_t a, intptr_t b, void** data,
                              int* size);
typedef void (*gr_res_free_t)(gr_resourcemgr_t* rm, void* data);
// The pool key of a resource (heap text), null on failure.
typedef char* (*gr_res_gen_name_t)(const char* name, intptr_t a, intptr_t b);
// walk_pool callback: a pool (name, bytes in use) or a resource (key, size).
typedef int (*gr_res_walk_t)(gr_resourcemgr_t* rm, const char* name, int size, void* user);

// Extra arguments of get_ref and async_request: "image" the requested width and
// height (0, 0 = natural size), "font" a gr_font_desc_t* (a copied by
// async_request), "file_mem" none.
struct gr_resourcemgr {
  size_t size;
  int (*init)(gr_resourcemgr_t* rm, gr_application_t* app, const char* options);
  void (*fini)(gr_resourcemgr_t* rm);
  int (*create_pool)(gr_resourcemgr_t* rm, const char* name, int limit, gr_res_alloc_t load, gr_res_free_t free_fn,
                     gr_res_gen_name_t gen_name);
  gr_resource_ref_t* (*get_ref)(gr_resourcemgr_t* rm, const char* pool, const char* name, intptr_t a, intptr_t b);
  void (*release_ref)(gr_resourcemgr_t* rm, gr_resource_ref_t* ref);
  int (*dump_ref)(gr_resourcemgr_t* rm, const char* pool, const char* const* names, int count);
  void* (*get_data)(gr_resourcemgr_t* rm, gr_resource_ref_t* ref);
  int (*walk_pool)(gr_resourcemgr_t* rm, const char* pool, gr_res_walk_t cb, void* user);
  char* (*resolve_filename)(gr_resourcemgr_t* rm, const char* name);
  int (*async_request)(gr_resourcemgr_t* rm, const char* pool, const char* name, intptr_t a, intptr_t b);
  void* (*get_file_in_memory)(gr_resourcemgr_t* rm, const char* name, int* size);
  gr_fiomgr_t* (*get_fio_mgr)(gr_resourcemgr_t* rm);
  int (*add_fio_mgr)(gr_resourcemgr_t* rm, gr_fiomgr_t* fm, int front);
  int (*remove_fio_mgr)(gr_resourcemgr_t* rm, gr_fiomgr_t* fm);
};
// Reference count of a reference (for diagnostics and tests).
int gr_resource_ref_count(gr_resource_ref_t* ref);
// Size of the resource's data in bytes (a file's length for "file_mem").
int gr_resource_ref_size(gr_resource_ref_t* ref);

gr_modelmgr_t* gr_modelmgr_create(void);
gr_fiomgr_t* gr_fiomgr_create_file(void);
gr_actionmgr_t* gr_actionmgr_create(void);
gr_screenmgr_t* gr_screenmgr_create(void);
gr_resourcemgr_t* gr_resourcemgr_create(void);
void gr_layer_free(void* layer);
void gr_animation_free(void* animation);

/* ------------------------------------------------------------------------------ */
/* Application, manager set and plugins                                             */
/* ------------------------------------------------------------------------------ */

typedef struct gr_plugin_info {
  char* name;
  void* user_data;
  int (*init)(gr_application_t* app, const char* options, void* user_data);
  void (*fini)(gr_application_t* app, void* user_data);
  uint16_t version[4];
  void* reserved;
} gr_plugin_info_t;

typedef int (*gr_plugin_info_fn)(gr_plugin_info_t* info);

typedef struct gr_plugin_slot {
  void* reserved[2];
  int initialized;
  gr_plugin_info_t info;
} gr_plugin_slot_t;

typedef struct gr_app_managers {
  gr_application_t* app;
  gr_datamgr_t* data;
  gr_modelmgr_t* model;
  gr_iomgr_t* io;
  gr_fiomgr_t* fio;
  gr_actionmgr_t* action;
  gr_rendermgr_t* render;
  gr_resourcemgr_t* resource;
  gr_screenmgr_t* screen;
  gr_timermgr_t* timer;
  int32_t plugin_capacity;
  int32_t plugin_count;
  gr_plugin_slot_t* plugins;
} gr_app_managers_t;

struct gr_application {
  uint32_t kind;  // 7
  void* actions;
  uint16_t version[4];
  uint32_t flags;  // bit 0: memory statistics
  char* name;
  char* dir;
  uint16_t bundle_major, bundle_minor;
  gr_app_managers_t* managers;
  char* user_lib_path;
  int32_t* log_level;
  int32_t fps;
  uint16_t width, height;
  uint32_t pixel_format;
  char* default_screen;
  void* pointer_state[8];
  gr_string_map_t* screens;
  gr_string_map_t* layers;
  gr_string_map_t* animations;
  gr_perf_cb_t perf_cb;
  gr_log_writer_t log_writer;
  void* log_user;
  gr_string_map_t* settings;
  int64_t start_time;
  gr_darray_t* listener_handles;  // handles of gr_application_add_event_listener
};

#define GR_SOURCE_PATH 0
#define GR_SOURCE_TEXT 1

gr_application_t* gr_application_create_args(const char* source, int kind, const char** options, int count);
gr_application_t* gr_application_create(const char* path);
// The same with the log writer (and its user data) installed in place of the default
// one before anything is created, so that it also gets the lines of the creation
// (managers, plugins, scripts, the model). Null writer: the default one.
gr_application_t* gr_application_create_logged(const char* source, int kind, const char** options, int count,
                                               gr_log_writer_t writer, void* user);
int gr_application_run(gr_application_t* app);
int gr_application_quit(gr_application_t* app);
int gr_application_send_event(gr_application_t* app, const char* target, const char* name, const char* format,
                              const void* data, int size);
int gr_application_debug(gr_application_t* app, int command, intptr_t a, intptr_t b);
int gr_application_set_data(gr_application_t* app, const char* key, const char* format, void* value);
int gr_application_set_data_static(gr_application_t* app, const char* key, const char* format, void* value);
// Sets a variable from a value of known size (data from outside the engine); the
// value is copied and converted into the variable's format.
int gr_application_set_data_sized(gr_application_t* app, const char* key, const char* format, const void* value,
                                  int size);
// The same, carried out on the main loop: for variables whose listeners touch state
// that only the loop may touch. Returns the queue's result.
int gr_application_queue_set_data(gr_application_t* app, const char* key, const char* format, const void* value,
                                  int size);
int gr_application_get_data(gr_application_t* app, const char* key, void** data, char** format);
void* gr_application_add_event_listener(gr_application_t* app, const char* pattern,
                                        void (*cb)(gr_application_t* app, gr_event_t* event, void* user),
                                        void* user);
int gr_application_rem_event_listener(gr_application_t* app, void* handle);
int gr_application_add_screen(gr_application_t* app, gr_screen_t* screen);
int gr_application_add_layer(gr_application_t* app, const char* name, void* layer);
int gr_application_add_animation(gr_application_t* app, const char* name, void* animation);
gr_screen_t* gr_application_find_screen(gr_application_t* app, const char* name);
void* gr_application_find_layer(gr_application_t* app, const char* name);
void* gr_application_find_animation(gr_application_t* app, const char* name);
void* gr_application_free_animation(gr_application_t* app, const char* name);
void gr_application_set_attributes(gr_application_t* app, int width, int height, uint32_t pixel_format);
void gr_get_memory_info(gr_application_t* app, uint64_t out[2]);
void gr_application_free(gr_application_t* app);
// The option string of one name (values joined by ","), heap text or null.
char* gr_application_option_string(const char** options, int count, const char* name);
// The value of key in an option string of the form "key=value,key2": heap text,
// or null when the key is missing or has no value.
char* gr_option_value(const char* options, const char* key);

/* ------------------------------------------------------------------------------ */
/* Porting layer and static plugin table                                           */
/* ------------------------------------------------------------------------------ */

typedef struct greal_utsname {
  char sysname[30];
  char nodename[30];
  char release[30];
  char version[30];
  char machine[30];
} greal_utsname_t;

// Link seam: the fixed, null-terminated table of plugin info functions.
extern gr_plugin_info_fn gre_static_plugins[];
gr_plugin_info_fn* gr_application_get_plugins(void);
int greal_uname(greal_utsname_t* info);
int greal_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg,
                         const char* name);

int gre_plugin_animate(gr_plugin_info_t* info);
int gre_plugin_circle(gr_plugin_info_t* info);
int gre_plugin_greio(gr_plugin_info_t* info);
int gre_plugin_logger(gr_plugin_info_t* info);
int gre_plugin_poly(gr_plugin_info_t* info);
int gre_plugin_script_lua(gr_plugin_info_t* info);
int gre_plugin_timer(gr_plugin_info_t* info);
int gre_plugin_tbg(gr_plugin_info_t* info);
int gre_plugin_bootlogo(gr_plugin_info_t* info);
int gre_plugin_basic_box(gr_plugin_info_t* info);
int gre_plugin_basic_label(gr_plugin_info_t* info);
int gre_plugin_classic_alarm(gr_plugin_info_t* info);
int gre_plugin_classic_box(gr_plugin_info_t* info);
int gre_plugin_classic_gauge_large(gr_plugin_info_t* info);
int gre_plugin_classic_gauge_small(gr_plugin_info_t* info);
int gre_plugin_common_bar_horz(gr_plugin_info_t* info);
int gre_plugin_common_bar_vert(gr_plugin_info_t* info);
int gre_plugin_menu_label(gr_plugin_info_t* info);
int gre_plugin_modern_alarm(gr_plugin_info_t* info);
int gre_plugin_modern_box(gr_plugin_info_t* info);
int gre_plugin_modern_gauge_large(gr_plugin_info_t* info);
int gre_plugin_modern_gauge_small(gr_plugin_info_t* info);
int gre_plugin_scroll_label(gr_plugin_info_t* info);

#ifdef __cplusplus
}
#endif
