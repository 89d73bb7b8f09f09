// The editor's event queue: FIFO order, and what a full queue folds away - never a gesture end
// and never the last value of a parameter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/editqueue.h"

namespace {

using q3edit::BEGIN;
using q3edit::EditQueue;
using q3edit::END;
using q3edit::Ev;
using q3edit::VALUE;

std::vector<Ev> drain(EditQueue& q) {
  std::vector<Ev> v;
  Ev e;
  while (q.pop(e)) v.push_back(e);
  return v;
}

// "b3" begin of id 3, "v3=0.5" a value, "e3" an end: the sequence a host would receive.
std::string text(const std::vector<Ev>& v) {
  std::string s;
  for (const Ev& e : v) {
    if (!s.empty()) s += ' ';
    s += e.what == BEGIN ? "b" : e.what == END ? "e" : "v";
    s += std::to_string(e.id);
    if (e.what == VALUE) {
      s += '=';
      s += std::to_string(int(e.value));
    }
  }
  return s;
}

TEST(EditQueue, KeepsOrderAcrossTheRingsEnd) {
  EditQueue q;
  Ev e;
  // Wrap the ring several times with a queue that never fills.
  for (int i = 0; i < 3 * EditQueue::CAPACITY; ++i) {
    q.push({i % 20, double(i), VALUE});
    if (i % 3 == 2) {
      ASSERT_TRUE(q.pop(e));
      ASSERT_TRUE(q.pop(e));
      ASSERT_TRUE(q.pop(e));
      EXPECT_EQ(e.value, i);
    }
  }
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.pop(e));
}

TEST(EditQueue, AFullQueueFoldsWhatTheHostNoLongerNeeds) {
  struct Case {
    const char* what;
    std::vector<Ev> before;  // pushed first, in order
    std::string want;        // after a flood of drags on id 0 fills the queue, and a last value
  } cases[] = {
      {"a gesture whose begin already went out keeps its end", {{5, 3, VALUE}, {5, 0, END}}, "v5=3 e5"},
      {"an end whose begin already went out stays, even with no value", {{5, 0, END}}, "e5"},
      {"an earlier click on another knob folds to nothing", {{7, 0, BEGIN}, {7, 0, END}}, ""},
      {"a value change keeps its bracket", {{9, 0, BEGIN}, {9, 4, VALUE}, {9, 0, END}}, "b9 v9=4 e9"},
      {"an older value of the same knob goes, the newer stays",
       {{2, 0, BEGIN}, {2, 1, VALUE}, {2, 0, END}, {2, 0, BEGIN}, {2, 6, VALUE}, {2, 0, END}},
       "b2 v2=6 e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EditQueue q;
    for (const Ev& e : c.before) q.push(e);
    // Drag after drag on knob 0 until the queue is full many times over.
    for (int drag = 0; drag < 200; ++drag) {
      q.push({0, 0, BEGIN});
      q.push({0, double(drag), VALUE});
      q.push({0, double(drag + 1), VALUE});
      q.push({0, 0, END});
    }
    q.push({0, 0, BEGIN});  // a drag still open at the end, with its latest value
    q.push({0, 999, VALUE});
    const std::vector<Ev> got = drain(q);
    std::vector<Ev> others, knob0;
    for (const Ev& e : got) (e.id == 0 ? knob0 : others).push_back(e);
    EXPECT_EQ(text(others), c.want);
    // Knob 0's records are whole gestures in order, ending with the open one and its last value.
    ASSERT_GE(knob0.size(), 2u);
    EXPECT_EQ(text({knob0.end() - 2, knob0.end()}), "b0 v0=999");
    bool open = false;
    for (const Ev& e : knob0) {
      EXPECT_EQ(open, e.what != BEGIN) << text(knob0);
      open = e.what != END;
    }
  }
}

TEST(EditQueue, FoldingNeverDropsTheLastValueOfAnyParameter) {
  EditQueue q;
  // Every parameter clicked again and again outside a gesture: begin, value, end each time.
  for (int round = 0; round < 50; ++round)
    for (int id = 0; id < EditQueue::IDS; ++id) {
      q.push({id, 0, BEGIN});
      q.push({id, double(round), VALUE});
      q.push({id, 0, END});
    }
  double last[EditQueue::IDS];
  for (double& v : last) v = -1;
  for (const Ev& e : drain(q))
    if (e.what == VALUE) last[e.id] = e.value;
  for (int id = 0; id < EditQueue::IDS; ++id) EXPECT_EQ(last[id], 49) << "id " << id;
}

}  // namespace
