// The test host itself: module loading and its refusals, and the host-side objects that tests use
// to play a difficult host.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/testhost.h"

namespace {

TEST(TestHost, AcceptsOnlyMajorVersion1) {
  struct Case {
    clap_version_t v;
    bool ok;
  };
  const Case cases[] = {{{1, 0, 0}, true}, {{1, 2, 10}, true}, {{1, 99, 0}, true},
                        {{0, 9, 9}, false}, {{2, 0, 0}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v.major << "." << c.v.minor << "." << c.v.revision);
    EXPECT_EQ(testhost::versionCompatible(c.v), c.ok);
  }
}

// An entry whose calls are counted, so a test sees what the host called.
int g_inits = 0, g_deinits = 0;
bool g_initResult = true;
// The entry holds plain C function pointers without a context argument, so the counts have to live
// in globals. A call is counted even when it is told to refuse.
bool countInit(const char*) {
  ++g_inits;
  return g_initResult;
}
void countDeinit() { ++g_deinits; }
const void* noFactory(const char*) { return nullptr; }

class Entries : public ::testing::Test {
 protected:
  // The globals outlive a single test, so each one starts again with zero counts and an init that
  // succeeds.
  void SetUp() override { g_inits = g_deinits = 0, g_initResult = true; }
  // The module is given a pointer to this entry, so it lives in the fixture and outlasts the
  // modules the tests create. A test may alter it before adoption.
  clap_plugin_entry_t entry{{1, 2, 10}, countInit, countDeinit, noFactory};
  std::string error;
};

// Adoption calls init once, and releasing the module calls deinit once. A factory lookup that
// yields null is passed on as null and does not make adoption fail.
TEST_F(Entries, InitOnAdoptionDeinitOnRelease) {
  auto m = testhost::Module::adopt(&entry, "counted", error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(g_inits, 1);
  EXPECT_EQ(m->factory(), nullptr);
  m.reset();
  EXPECT_EQ(g_deinits, 1);
}

// The version has to be checked before init is called, and a module that was never initialised
// must not be deinitialised either. The message names the refused version.
TEST_F(Entries, AnIncompatibleVersionIsNeverInitialised) {
  entry.clap_version = {2, 0, 0};
  EXPECT_FALSE(testhost::Module::adopt(&entry, "future", error));
  EXPECT_NE(error.find("2.0.0"), std::string::npos) << error;
  EXPECT_EQ(g_inits, 0);
  EXPECT_EQ(g_deinits, 0);
}

// Init runs once and returns false, so there is nothing to undo and deinit must stay uncalled.
TEST_F(Entries, ARefusedInitIsNotDeinitialised) {
  g_initResult = false;
  EXPECT_FALSE(testhost::Module::adopt(&entry, "refusing", error));
  EXPECT_EQ(g_inits, 1);
  EXPECT_EQ(g_deinits, 0);
  EXPECT_NE(error.find("init"), std::string::npos) << error;
}

// Loading can fail at two stages with different messages: the file cannot be opened, or it opens
// but lacks the symbol.
TEST(TestHost, LoadExplainsWhatIsMissing) {
  std::string error;
  EXPECT_FALSE(testhost::Module::load("/nonexistent/module.clap", error));
  EXPECT_NE(error.find("cannot load"), std::string::npos) << error;
  // A shared object without clap_entry: the C library itself.
  error.clear();
  EXPECT_FALSE(testhost::Module::load("libc.so.6", error));
  EXPECT_NE(error.find("no clap_entry"), std::string::npos) << error;
}

// The host is driven through its C tables, as a plug-in would do it, and the results are then read
// from the C++ object. Requests are counted one by one, so two callback requests give 2.
TEST(TestHost, RecordsTheHostCallsOfAPlugin) {
  testhost::Host host;
  const clap_host_t* h = host.clap();
  h->request_callback(h);
  h->request_callback(h);
  h->request_restart(h);
  const auto* params = static_cast<const clap_host_params_t*>(h->get_extension(h, CLAP_EXT_PARAMS));
  const auto* timers = static_cast<const clap_host_timer_support_t*>(h->get_extension(h, CLAP_EXT_TIMER_SUPPORT));
  ASSERT_TRUE(params && timers);
  params->request_flush(h);
  clap_id a = CLAP_INVALID_ID, b = CLAP_INVALID_ID;
  ASSERT_TRUE(timers->register_timer(h, 33, &a));
  ASSERT_TRUE(timers->register_timer(h, 50, &b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(timers->unregister_timer(h, a));
  EXPECT_FALSE(timers->unregister_timer(h, a));  // already gone
  EXPECT_EQ(host.callbacks.load(), 2);
  EXPECT_EQ(host.restarts.load(), 1);
  EXPECT_EQ(host.flushes.load(), 1);
  ASSERT_EQ(host.timers.size(), 1u);
  EXPECT_EQ(host.timers[0].id, b);
  EXPECT_EQ(host.timers[0].periodMs, 50u);
  // The refused second attempt is recorded as well, which lets a test notice a plug-in that
  // unregisters twice.
  EXPECT_EQ(host.unregistered, (std::vector<clap_id>{a, a}));

  // The offer flags are consulted at each query, so an extension can be withdrawn after it has
  // been handed out. An id the host does not know gives null.
  host.offerParams = false;
  host.offerTimers = false;
  EXPECT_EQ(h->get_extension(h, CLAP_EXT_PARAMS), nullptr);
  EXPECT_EQ(h->get_extension(h, CLAP_EXT_TIMER_SUPPORT), nullptr);
  EXPECT_EQ(h->get_extension(h, "clap.gui"), nullptr);
}

// These extensions are withheld until a test asks for them. Both preset-load ids lead to the same
// table, and every report is kept in call order; a null load key is stored as the text (null).
TEST(TestHost, PresetLoadAndStateAreOfferedOnRequestAndRecordEachReport) {
  testhost::Host host;
  const clap_host_t* h = host.clap();
  for (const char* id : {"clap.preset-load/2", "clap.preset-load.draft/2", "clap.state"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(h->get_extension(h, id), nullptr);
  }
  host.offerPresetLoad = true;
  host.offerState = true;
  const auto* load = static_cast<const clap_host_preset_load_t*>(h->get_extension(h, "clap.preset-load/2"));
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(h->get_extension(h, "clap.preset-load.draft/2"), load);
  load->on_error(h, 0, "/p", nullptr, 2, "gone");
  load->loaded(h, 0, "/p", "a.q3preset");
  ASSERT_EQ(host.presetLoads.size(), 2u);
  EXPECT_FALSE(host.presetLoads[0].loaded);
  EXPECT_EQ(host.presetLoads[0].key, "(null)");
  EXPECT_EQ(host.presetLoads[0].osError, 2);
  EXPECT_EQ(host.presetLoads[0].message, "gone");
  EXPECT_TRUE(host.presetLoads[1].loaded);
  EXPECT_EQ(host.presetLoads[1].location, "/p");
  EXPECT_EQ(host.presetLoads[1].key, "a.q3preset");
  const auto* state = static_cast<const clap_host_state_t*>(h->get_extension(h, "clap.state"));
  ASSERT_NE(state, nullptr);
  state->mark_dirty(h);
  EXPECT_EQ(host.dirties.load(), 1);
}

// Events come back in the order they were added, and an index past the end gives null. The casts
// work because every event starts with its header, whose size field must cover the whole event.
TEST(TestHost, EventListsKeepWhatTheyAreGiven) {
  testhost::InputEvents in;
  in.paramValue(3, 0.25);
  in.gesture(3, true);
  const clap_input_events_t* l = in.list();
  ASSERT_EQ(l->size(l), 2u);
  const auto* v = reinterpret_cast<const clap_event_param_value_t*>(l->get(l, 0));
  EXPECT_EQ(v->header.size, sizeof *v);
  EXPECT_EQ(v->header.type, CLAP_EVENT_PARAM_VALUE);
  EXPECT_EQ(v->param_id, 3u);
  EXPECT_EQ(v->value, 0.25);
  EXPECT_EQ(l->get(l, 1)->type, CLAP_EVENT_PARAM_GESTURE_BEGIN);
  EXPECT_EQ(l->get(l, 2), nullptr);

  testhost::OutputEvents out;
  // With a limit of 1 the second push is refused but still counted, so a test can see how often
  // the plug-in tried.
  out.acceptLimit = 1;
  const clap_output_events_t* o = out.list();
  EXPECT_TRUE(o->try_push(o, l->get(l, 0)));
  EXPECT_FALSE(o->try_push(o, l->get(l, 1)));
  EXPECT_EQ(out.attempts, 2);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.as<clap_event_param_value_t>(0).value, 0.25);
}

// The writes pass the remaining text each time, as a caller handling short writes must. With 2
// bytes per call and room for 5, they take 2, 2 and 1 bytes before the refusal.
TEST(TestHost, StreamsDeliverAndRefuseAsConfigured) {
  testhost::OStream out;
  out.maxPerCall = 2;
  out.capacity = 5;
  const clap_ostream_t* o = out.stream();
  EXPECT_EQ(o->write(o, "abcdefg", 7), 2);
  EXPECT_EQ(o->write(o, "cdefg", 5), 2);
  EXPECT_EQ(o->write(o, "efg", 3), 1);
  EXPECT_EQ(o->write(o, "fg", 2), -1);  // full
  EXPECT_EQ(out.data, "abcde");

  testhost::IStream in("abcdef");
  in.maxPerCall = 4;
  // The error comes after 5 bytes: the first read gives 4, the second is shortened to the single
  // byte e, and the third fails although f is still left.
  in.errorAt = 5;
  const clap_istream_t* i = in.stream();
  char buf[16];
  EXPECT_EQ(i->read(i, buf, sizeof buf), 4);
  EXPECT_EQ(i->read(i, buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], 'e');
  EXPECT_EQ(i->read(i, buf, sizeof buf), -1);

  testhost::IStream whole("xy");
  const clap_istream_t* w = whole.stream();
  EXPECT_EQ(w->read(w, buf, sizeof buf), 2);
  // The end of the data is reported as 0, distinct from the -1 of an error.
  EXPECT_EQ(w->read(w, buf, sizeof buf), 0);  // end of stream
}

}  // namespace
