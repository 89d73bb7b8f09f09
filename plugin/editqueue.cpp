// The editor's event queue: a ring of fixed capacity that folds superseded records when full.
#include "plugin/editqueue.h"

namespace q3edit {

void EditQueue::push(const Ev& e) {
  if (count_ == CAPACITY) fold();
  // Unreachable with ids 0 to 19 (see the header); a record that still finds no room is dropped
  // rather than overwriting one the host needs.
  if (count_ == CAPACITY) return;
  ring_[(head_ + count_) % CAPACITY] = e;
  ++count_;
}

bool EditQueue::pop(Ev& e) {
  if (count_ == 0) return false;
  e = ring_[head_];
  head_ = (head_ + 1) % CAPACITY;
  --count_;
  return true;
}

void EditQueue::fold() {
  bool keep[CAPACITY];
  auto known = [](int id) { return id >= 0 && id < IDS; };
  // Only the last value of each parameter is kept.
  bool valueSeen[IDS] = {};
  for (int i = count_ - 1; i >= 0; --i) {
    const Ev& e = at(i);
    keep[i] = true;
    if (e.what == VALUE && known(e.id)) {
      keep[i] = !valueSeen[e.id];
      valueSeen[e.id] = true;
    }
  }
  // A begin and its end with no kept value of theirs between them say nothing to the host.
  int openBegin[IDS];
  bool valueSince[IDS] = {};
  for (int& b : openBegin) b = -1;
  for (int i = 0; i < count_; ++i) {
    const Ev& e = at(i);
    if (!known(e.id) || !keep[i]) continue;
    if (e.what == BEGIN) {
      openBegin[e.id] = i;
      valueSince[e.id] = false;
    } else if (e.what == VALUE) {
      valueSince[e.id] = true;
    } else if (e.what == END) {
      if (openBegin[e.id] >= 0 && !valueSince[e.id]) {
        keep[openBegin[e.id]] = false;
        keep[i] = false;
      }
      openBegin[e.id] = -1;
    }
  }
  int out = 0;
  for (int i = 0; i < count_; ++i) {
    if (!keep[i]) continue;
    if (out != i) ring_[(head_ + out) % CAPACITY] = at(i);
    ++out;
  }
  count_ = out;
}

}  // namespace q3edit
