/* An ALSA sequencer that is not there, for hosts that refuse to start without one (Qtractor's
 * engine opens the sequencer beside JACK and gives up when it cannot). Preloaded into the host
 * (LD_PRELOAD), it answers the snd_seq_* calls that take a sequencer handle: the open succeeds
 * with a handle of this library's own, the client gets an id, ports and a queue get numbers,
 * no other client or port exists, no event ever arrives and every event sent is dropped. The
 * calls on plain info records (snd_seq_port_info_set_port, ..._sizeof) stay libasound's own,
 * which only touch the caller's memory.
 *
 * A machine without /dev/snd/seq (a VM, a container) then runs the host's audio through JACK
 * while its MIDI side idles. Built without ALSA's headers: the records are opaque here, and
 * their sizes come from libasound at run time.
 *
 * Q3_FAKE_SEQ_TRACE=1 prints each call to stderr, to see what a host asks for. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

typedef struct FakeSeq {
  int client;       /* the id the kernel would give: the first free user client id is 128 */
  int nextPort;     /* ports are numbered from 0 in creation order */
  int nextQueue;    /* queues likewise */
  int wake[2];      /* a pipe never written: a descriptor to poll on that never becomes readable */
} FakeSeq;

static void trace(const char* call, long a, long b) {
  static int on = -1;
  if (on < 0) {
    const char* v = getenv("Q3_FAKE_SEQ_TRACE");
    on = v && *v && *v != '0';
  }
  if (on) fprintf(stderr, "fake_alsa_seq: %s(%ld, %ld)\n", call, a, b);
}

/* The size libasound gives one of its opaque records, to clear the caller's copy; 0 when the
 * library does not know the record. */
static size_t recordSize(const char* sizeofFunction) {
  size_t (*f)(void) = (size_t(*)(void))dlsym(RTLD_DEFAULT, sizeofFunction);
  return f ? f() : 0;
}

static void clear(void* record, const char* sizeofFunction) {
  const size_t n = recordSize(sizeofFunction);
  if (record && n) memset(record, 0, n);
}

EXPORT int snd_seq_open(void** handle, const char* name, int streams, int mode) {
  trace("snd_seq_open", streams, mode);
  if (!handle) return -EINVAL;
  FakeSeq* seq = calloc(1, sizeof *seq);
  if (!seq) return -ENOMEM;
  if (pipe2(seq->wake, O_CLOEXEC) != 0) {  /* not inherited by the programs the host starts */
    free(seq);
    return -errno;
  }
  seq->client = 128;
  *handle = seq;
  return 0;
}

EXPORT int snd_seq_close(void* handle) {
  trace("snd_seq_close", 0, 0);
  FakeSeq* seq = handle;
  if (!seq) return -EINVAL;
  close(seq->wake[0]);
  close(seq->wake[1]);
  free(seq);
  return 0;
}

EXPORT int snd_seq_client_id(void* handle) {
  trace("snd_seq_client_id", 0, 0);
  return handle ? ((FakeSeq*)handle)->client : -EINVAL;
}

EXPORT int snd_seq_set_client_name(void* handle, const char* name) {
  trace("snd_seq_set_client_name", 0, 0);
  return handle && name ? 0 : -EINVAL;
}

EXPORT int snd_seq_create_simple_port(void* handle, const char* name, unsigned caps, unsigned type) {
  trace("snd_seq_create_simple_port", (long)caps, (long)type);
  return handle ? ((FakeSeq*)handle)->nextPort++ : -EINVAL;
}

EXPORT int snd_seq_delete_simple_port(void* handle, int port) {
  trace("snd_seq_delete_simple_port", port, 0);
  return handle ? 0 : -EINVAL;
}

EXPORT int snd_seq_alloc_queue(void* handle) {
  trace("snd_seq_alloc_queue", 0, 0);
  return handle ? ((FakeSeq*)handle)->nextQueue++ : -EINVAL;
}

EXPORT int snd_seq_free_queue(void* handle, int queue) {
  trace("snd_seq_free_queue", queue, 0);
  return 0;
}

EXPORT int snd_seq_get_queue_tempo(void* handle, int queue, void* tempo) {
  trace("snd_seq_get_queue_tempo", queue, 0);
  clear(tempo, "snd_seq_queue_tempo_sizeof");
  return 0;
}

EXPORT int snd_seq_set_queue_tempo(void* handle, int queue, void* tempo) {
  trace("snd_seq_set_queue_tempo", queue, 0);
  return 0;
}

/* A queue that never runs: its tick time stays 0. */
EXPORT int snd_seq_get_queue_status(void* handle, int queue, void* status) {
  trace("snd_seq_get_queue_status", queue, 0);
  clear(status, "snd_seq_queue_status_sizeof");
  return 0;
}

EXPORT int snd_seq_set_queue_timer(void* handle, int queue, void* timer) {
  trace("snd_seq_set_queue_timer", queue, 0);
  return 0;
}

EXPORT int snd_seq_control_queue(void* handle, int queue, int type, int value, void* event) {
  trace("snd_seq_control_queue", queue, type);
  return 0;
}

/* Output: every event is taken and dropped, nothing stays buffered. */
EXPORT int snd_seq_event_output(void* handle, void* event) {
  return 0;
}

EXPORT int snd_seq_event_output_direct(void* handle, void* event) {
  return 0;
}

EXPORT int snd_seq_drain_output(void* handle) {
  return 0;
}

EXPORT int snd_seq_drop_output(void* handle) {
  trace("snd_seq_drop_output", 0, 0);
  return 0;
}

/* Input: nothing ever arrives. */
EXPORT int snd_seq_event_input(void* handle, void** event) {
  if (event) *event = NULL;
  return -EAGAIN;
}

EXPORT int snd_seq_event_input_pending(void* handle, int fetch) {
  return 0;
}

EXPORT int snd_seq_drop_input(void* handle) {
  trace("snd_seq_drop_input", 0, 0);
  return 0;
}

EXPORT int snd_seq_remove_events(void* handle, void* criteria) {
  trace("snd_seq_remove_events", 0, 0);
  return 0;
}

/* One descriptor that never becomes readable: a host that polls with a timeout wakes on its
 * timeout alone. */
EXPORT int snd_seq_poll_descriptors_count(void* handle, short events) {
  trace("snd_seq_poll_descriptors_count", events, 0);
  return handle ? 1 : 0;
}

EXPORT int snd_seq_poll_descriptors(void* handle, struct pollfd* fds, unsigned int space, short events) {
  trace("snd_seq_poll_descriptors", (long)space, events);
  FakeSeq* seq = handle;
  if (!seq || !fds || space < 1) return 0;
  fds[0].fd = seq->wake[0];
  fds[0].events = POLLIN;
  fds[0].revents = 0;
  return 1;
}

/* No other client and no port to list or connect to. */
EXPORT int snd_seq_get_any_client_info(void* handle, int client, void* info) {
  trace("snd_seq_get_any_client_info", client, 0);
  return -ENOENT;
}

EXPORT int snd_seq_get_any_port_info(void* handle, int client, int port, void* info) {
  trace("snd_seq_get_any_port_info", client, port);
  return -ENOENT;
}

/* One of the host's own ports: a record that names it and nothing else; what the host then sets
 * on it (timestamping, a queue) is taken by snd_seq_set_port_info and forgotten. */
EXPORT int snd_seq_get_port_info(void* handle, int port, void* info) {
  trace("snd_seq_get_port_info", port, 0);
  FakeSeq* seq = handle;
  if (!seq || !info || port < 0 || port >= seq->nextPort) return -ENOENT;
  clear(info, "snd_seq_port_info_sizeof");
  void (*setClient)(void*, int) = (void (*)(void*, int))dlsym(RTLD_DEFAULT, "snd_seq_port_info_set_client");
  void (*setPort)(void*, int) = (void (*)(void*, int))dlsym(RTLD_DEFAULT, "snd_seq_port_info_set_port");
  if (setClient) setClient(info, seq->client);
  if (setPort) setPort(info, port);
  return 0;
}

EXPORT int snd_seq_set_port_info(void* handle, int port, void* info) {
  trace("snd_seq_set_port_info", port, 0);
  return 0;
}

EXPORT int snd_seq_query_next_client(void* handle, void* info) {
  trace("snd_seq_query_next_client", 0, 0);
  return -ENOENT;
}

EXPORT int snd_seq_query_next_port(void* handle, void* info) {
  trace("snd_seq_query_next_port", 0, 0);
  return -ENOENT;
}

EXPORT int snd_seq_query_port_subscribers(void* handle, void* query) {
  trace("snd_seq_query_port_subscribers", 0, 0);
  return -ENOENT;
}

/* Subscriptions are accepted (the host's own to the system's announcements, say); nothing will
 * ever be delivered through them. */
EXPORT int snd_seq_subscribe_port(void* handle, void* subscription) {
  trace("snd_seq_subscribe_port", 0, 0);
  return handle && subscription ? 0 : -EINVAL;
}

EXPORT int snd_seq_unsubscribe_port(void* handle, void* subscription) {
  trace("snd_seq_unsubscribe_port", 0, 0);
  return handle && subscription ? 0 : -EINVAL;
}
