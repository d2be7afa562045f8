/* Plays and captures audio through the exported C functions alone: a
 * grabber on `audiotestsrc is-live=true` hands its Opus packets to a player
 * whose sink writes to /dev/null; packets are built, read and released. Exit
 * status 0 when every check holds. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <zul/zul-audio-grabber.h>
#include <zul/zul-audio-packet.h>
#include <zul/zul-audio-player.h>

/* Checks run straight through and add to one shared counter, so a single run reports each check
   that fails; only an error from setting up the player or grabber ends it early. Packet accessors
   are tested first, without any pipeline. Then main configures and sets up the player before the
   grabber, because the signal handler pushes into the player through the Relay struct. Iterating
   the default main context keeps the relay going, and the grabber is stopped before the player it
   feeds. */
static int failures = 0;

/* The do/while wrapper makes the macro one statement, so it can stand in an unbraced if. The
   condition is evaluated exactly once, which matters because both setup calls are made inside it. */
#define CHECK(cond)                                            \
  do {                                                         \
    if (!(cond)) {                                             \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                              \
    }                                                          \
  } while (0)

/* Lives on main's stack and borrows the player without taking a reference, so the grabber must be
   gone before either of them is. */
typedef struct {
  ZulAudioPlayer *player;
  int packets;
  int notices;
} Relay;

static void on_new_sample(ZulAudioGrabber *grabber, ZulAudioPacket *packet, gpointer data) {
  Relay *relay = data;
  (void)grabber;
  /* A negative strength marks a notice rather than audio. It is counted apart and not pushed, so
     packets counts just what the player was given. */
  if (zul_audio_packet_get_strength(packet) < 0) {
    relay->notices++;
    return;
  }
  relay->packets++;
  zul_audio_player_push_packet(relay->player, packet);
}

static void check_packets(void) {
  static const guint8 payload[] = {0xfc, 0x01, 0x02};
  GBytes *bytes = g_bytes_new(payload, sizeof payload);
  /* The four integers all differ, so a getter that returned a neighbouring field would fail its
     check. 0.5 has an exact float form, which makes the equality test on strength sound. */
  ZulAudioPacket *packet = zul_audio_packet_new_full(bytes, 10, 2, 3, 4, 0.5f);
  /* Dropping the caller's reference at once means the later read depends on the one the packet
     holds. */
  g_bytes_unref(bytes);
  CHECK(zul_audio_packet_get_timestamp(packet) == 10);
  CHECK(zul_audio_packet_get_index(packet) == 2);
  CHECK(zul_audio_packet_get_source_timestamp(packet) == 3);
  CHECK(zul_audio_packet_get_sink_timestamp(packet) == 4);
  CHECK(zul_audio_packet_get_strength(packet) == 0.5f);
  GBytes *read = zul_audio_packet_get_bytes(packet);
  CHECK(g_bytes_get_size(read) == sizeof payload);
  g_bytes_unref(read);
  /* Taking a reference returns the same pointer and leaves two to give back, hence the two unrefs
     that follow. */
  CHECK(zul_audio_packet_ref(packet) == packet);
  zul_audio_packet_unref(packet);
  zul_audio_packet_unref(packet);

  bytes = g_bytes_new(payload, sizeof payload);
  ZulWebcamPacket *frame = zul_webcam_packet_new(bytes, 7, 9);
  g_bytes_unref(bytes);
  CHECK(zul_webcam_packet_get_timestamp(frame) == 7);
  CHECK(zul_webcam_packet_get_frame_index(frame) == 9);
  read = zul_webcam_packet_get_bytes(frame);
  CHECK(memcmp(g_bytes_get_data(read, NULL), payload, sizeof payload) == 0);
  g_bytes_unref(read);
  zul_webcam_packet_unref(frame);
}

int main(void) {
  check_packets();

  int devnull = open("/dev/null", O_WRONLY);
  char sink[64];
  /* The fixed text is 25 characters and an int needs at most 11 more, so 64 bytes cannot truncate
     it. */
  snprintf(sink, sizeof sink, "audioconvert ! fdsink fd=%d", devnull);

  ZulAudioPlayer *player = zul_audio_player_new();
  g_object_set(player, "sink", sink, NULL);
  zul_audio_player_set_buffer_time(player, 40);
  zul_audio_player_set_buffer_resync_interval(player, 1000);
  zul_audio_player_set_sample_rate(player, 48000);
  zul_audio_player_set_num_channels(player, 2);
  zul_audio_player_set_sink_buffer(player, 60);
  zul_audio_player_set_volume(player, 0.8);
  GError *error = NULL;
  /* The same error variable serves both setups. It has to be NULL when the second one starts,
     which holds because a set error returns from main here. */
  CHECK(zul_audio_player_setup(player, &error));
  if (error != NULL) {
    fprintf(stderr, "player setup: %s\n", error->message);
    g_error_free(error);
    return 1;
  }

  ZulAudioGrabber *grabber = zul_audio_grabber_new();
  g_object_set(grabber, "source", "audiotestsrc is-live=true freq=440", "silence-length", 0u, NULL);
  zul_audio_grabber_set_frame_length(grabber, 20);
  zul_audio_grabber_set_sample_rate(grabber, 48000);
  zul_audio_grabber_set_num_channels(grabber, 2);
  CHECK(zul_audio_grabber_setup(grabber, &error));
  if (error != NULL) {
    fprintf(stderr, "grabber setup: %s\n", error->message);
    g_error_free(error);
    return 1;
  }

  Relay relay = {player, 0, 0};
  /* Connected before the start so that the first sample cannot be missed. */
  g_signal_connect(grabber, "new-sample", G_CALLBACK(on_new_sample), &relay);
  zul_audio_player_start(player);
  zul_audio_grabber_start(grabber);
  CHECK(zul_audio_player_is_started(player));
  CHECK(zul_audio_grabber_is_started(grabber));

  /* Monotonic time in microseconds, so a change of the wall clock cannot shorten or stretch the
     ten seconds. The deadline is looked at between iterations, each of which may block until an
     event arrives. */
  gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (relay.packets < 20 && g_get_monotonic_time() < end) g_main_context_iteration(NULL, TRUE);
  CHECK(relay.packets >= 20);

  zul_audio_grabber_stop(grabber);
  CHECK(!zul_audio_grabber_is_started(grabber));
  /* The main context is not iterated between the stop and this check, so the notice has to be
     delivered by the time the stop returns. */
  CHECK(relay.notices == 1); /* the stop's silence-start notice */
  zul_audio_player_stop(player);
  CHECK(!zul_audio_player_is_started(player));
  (void)zul_audio_player_get_dropped(player);
  CHECK(zul_audio_player_get_dropped(player) == 0);

  /* The grabber goes first because its handler data points at the player, and the descriptor is
     closed last because the player's sink writes to it. */
  g_object_unref(grabber);
  g_object_unref(player);
  close(devnull);
  if (failures == 0) printf("audio C program: %d packets relayed\n", relay.packets);
  return failures == 0 ? 0 : 1;
}
