// The queue that carries the editor's edits to the host: a fixed-capacity FIFO allocated with the
// instance record, so neither the editor (producer, main thread) nor the audio thread (consumer)
// allocates or frees while holding the short lock that guards it.
//
// When the queue is full - a host that neither processes nor flushes while the editor is busy - it
// folds away what the host no longer needs before appending: every value record but the last of its
// parameter, and every gesture begin/end pair that then brackets no value. A gesture end and the
// last value of a parameter are never dropped, and what remains keeps its order. With at most 20
// parameters that leaves at most five records a parameter (an end whose begin already went out,
// one begin-value-end bracket, an open begin), far below the capacity.
#pragma once

namespace q3edit {

// One editor edit on its way to the host.
struct Ev {
  int id = 0;          // parameter id, 0 to 19
  double value = 0.0;  // used only by value changes
  int what = 0;        // 0 value change, 1 gesture begin, 2 gesture end
};

constexpr int VALUE = 0;
constexpr int BEGIN = 1;
constexpr int END = 2;

class EditQueue {
 public:
  static constexpr int CAPACITY = 256;
  static constexpr int IDS = 20;  // parameter ids the queue folds by

  bool empty() const { return count_ == 0; }
  int size() const { return count_; }
  // Appends e, folding the queue first when it is full (no allocation).
  void push(const Ev& e);
  // The oldest record, which stays queued; the queue must not be empty.
  const Ev& front() const { return ring_[head_]; }
  // Takes the oldest record; false when the queue is empty.
  bool pop(Ev& e);
  void clear() { head_ = count_ = 0; }
  // Record i in FIFO order, 0 the oldest (for inspection).
  const Ev& at(int i) const { return ring_[(head_ + i) % CAPACITY]; }

 private:
  void fold();
  Ev ring_[CAPACITY];
  int head_ = 0;
  int count_ = 0;
};

}  // namespace q3edit
