/*
 * Checks how base::Bind stores its arguments and what the resulting callbacks keep alive. Recorder
 * is reference counted, and the tests read its count through HasOneRef to see whether a callback
 * holds it; Flow is not counted and is bound as a plain pointer. The calls leave their traces in
 * notes_, results_ and g_calls, which are compared in order after the callbacks have run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/base/cef_bind.h"
#include "include/base/cef_callback.h"
#include "include/cef_base.h"

namespace {

class Recorder : public virtual CefBase {
 public:
  void Note(const std::string& text, int number) { notes_.push_back(text + ":" + std::to_string(number)); }
  int Twice(int value) const { return 2 * value; }
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  std::vector<std::string> notes_;
  IMPLEMENT_REFCOUNTING(Recorder);
};

// Not reference counted: bound as a plain pointer.
class Flow {
 public:
  void Done(bool ok) { results_.push_back(ok); }
  void DeleteUserData(base::Callback<void(bool)> done) { done.Run(true); }
  std::vector<bool> results_;
};

std::vector<std::string> g_calls;
// Writes the flag as + or - and the pointer as r or 0 when null, so one string shows all three
// arguments.
void Free(std::string tag, CefRefPtr<Recorder> recorder, bool flag) {
  g_calls.push_back(tag + (flag ? "+" : "-") + (recorder ? "r" : "0"));
}

}  // namespace

TEST(CefBindTest, MemberFunctionOnCountedObject) {
  CefRefPtr<Recorder> recorder = new Recorder();
  base::Closure by_ref_ptr = base::Bind(&Recorder::Note, recorder, std::string("a"), 1);
  EXPECT_FALSE(recorder->HasOneRef());

  // The number is left open and given at each Run. The literal is turned into the std::string that
  // Note takes.
  base::Callback<void(int)> by_raw = base::Bind(&Recorder::Note, recorder.get(), "b");
  base::Closure copy = by_ref_ptr;
  // Resetting one callback leaves its copy runnable, with the bound arguments intact.
  by_ref_ptr.Reset();
  EXPECT_TRUE(by_ref_ptr.is_null());
  copy.Run();
  by_raw.Run(2);
  by_raw.Run(3);
  EXPECT_EQ(recorder->notes(), (std::vector<std::string>{"a:1", "b:2", "b:3"}));

  // A raw pointer of a counted object is held with a reference; Unretained is not.
  copy.Reset();
  EXPECT_FALSE(recorder->HasOneRef());
  by_raw.Reset();
  EXPECT_TRUE(recorder->HasOneRef());
  base::Callback<int(int)> twice = base::Bind(&Recorder::Twice, base::Unretained(recorder.get()));
  EXPECT_TRUE(recorder->HasOneRef());
  EXPECT_EQ(twice.Run(21), 42);
}

TEST(CefBindTest, CallbackThatTakesACallback) {
  // The shape of a multi-step flow: the next step receives the done callback.
  Flow flow;
  // No reference is taken, so flow has to outlive both callbacks.
  base::Callback<void(bool)> done = base::Bind(&Flow::Done, &flow);
  base::Callback<void(base::Callback<void(bool)>)> next = base::Bind(&Flow::DeleteUserData, &flow);
  next.Run(done);
  done.Run(false);
  EXPECT_EQ(flow.results_, (std::vector<bool>{true, false}));
  EXPECT_TRUE(done.Equals(done));
  // Equality is that of the bound state, not of its content: a second Bind of the same method and
  // object compares unequal.
  EXPECT_FALSE(done.Equals(base::Bind(&Flow::Done, &flow)));
}

TEST(CefBindTest, FreeFunctionWithSomeArgumentsBound) {
  // The list is global and may hold calls from an earlier run.
  g_calls.clear();
  CefRefPtr<Recorder> recorder = new Recorder();
  base::Closure all = base::Bind(&Free, "all", recorder, true);
  base::Callback<void(bool)> partial = base::Bind(&Free, "partial", CefRefPtr<Recorder>());
  all.Run();
  partial.Run(false);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"all+r", "partial-0"}));
}
