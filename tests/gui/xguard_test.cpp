// The X error guard in a real X server: which handler is in force inside and after guards, where
// an error on the host's display and one on the plug-in's display end up, and which display a
// guard's end synchronises.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gui/kfx.h"

namespace {

using Handler = int (*)(Display*, XErrorEvent*);

// The handler in force, read without changing it for longer than the call.
Handler current() {
  Handler h = XSetErrorHandler(nullptr);
  XSetErrorHandler(h);
  return h;
}

int hostErrors = 0;
Display* lastHostErrorDisplay = nullptr;
int hostHandler(Display* d, XErrorEvent*) {
  ++hostErrors;
  lastHostErrorDisplay = d;
  return 0;
}
int otherHandler(Display*, XErrorEvent*) { return 0; }

// A window id no client owns: requests on it fail with BadWindow.
constexpr Window NO_WINDOW = 0x3FFFFFF;

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    hostDpy = XOpenDisplay(nullptr);
    if (!hostDpy) {
      if (std::getenv("Q3_REQUIRE_X")) FAIL() << "no X server";
      GTEST_SKIP() << "no X server reachable; the test command starts Xvfb";
    }
    ourDpy = kfx::openDisplay();
    ASSERT_NE(ourDpy, nullptr);
    hostErrors = 0;
    lastHostErrorDisplay = nullptr;
    before = XSetErrorHandler(hostHandler);
  }
  void TearDown() override {
    if (!hostDpy) return;
    XSetErrorHandler(before);
    kfx::closeDisplay(ourDpy);
    XCloseDisplay(hostDpy);
  }
  Display* hostDpy = nullptr;
  Display* ourDpy = nullptr;
  Handler before = nullptr;
};

TEST_F(Guard, NestedGuardsInstallOnceAndRestoreAtTheOuterEnd) {
  {
    kfx::Guard outer(ourDpy);
    EXPECT_EQ(current(), &kfx::onError);
    {
      kfx::Guard inner(ourDpy);
      EXPECT_EQ(current(), &kfx::onError);
    }
    EXPECT_EQ(current(), &kfx::onError) << "the inner guard's end restored too early";
  }
  EXPECT_EQ(current(), &hostHandler);
}

TEST_F(Guard, AHandlerInstalledDuringAGuardStays) {
  {
    kfx::Guard g(ourDpy);
    XSetErrorHandler(otherHandler);
  }
  EXPECT_EQ(current(), &otherHandler);
}

TEST_F(Guard, ErrorsOnTheHostsDisplayReachTheHostOnlyOursAreSwallowed) {
  {
    kfx::Guard g(ourDpy);
    XMapWindow(ourDpy, NO_WINDOW);
    XSync(ourDpy, False);
    EXPECT_EQ(hostErrors, 0) << "an error on the plug-in's display reached the host";
    XMapWindow(hostDpy, NO_WINDOW);
    XSync(hostDpy, False);
    EXPECT_EQ(hostErrors, 1);
    EXPECT_EQ(lastHostErrorDisplay, hostDpy);
    // An error still in flight when the guard ends meets the guard's handler, not Xlib's default
    // (which would end the process).
    XMapWindow(ourDpy, NO_WINDOW);
  }
  EXPECT_EQ(hostErrors, 1);
  EXPECT_EQ(current(), &hostHandler);
}

// A guard's end costs a round trip on its own connection and on no other, registered or not: an
// instance's editor ticks must not wait on every other instance's connection.
TEST_F(Guard, AGuardSynchronisesItsOwnDisplayOnly) {
  Display* other = kfx::openDisplay();
  ASSERT_NE(other, nullptr);
  const unsigned long otherNext = NextRequest(other), hostNext = NextRequest(hostDpy);
  {
    kfx::Guard g(ourDpy);
    XNoOp(ourDpy);
  }
  EXPECT_EQ(LastKnownRequestProcessed(ourDpy), NextRequest(ourDpy) - 1) << "its own display, synchronised";
  EXPECT_EQ(NextRequest(other), otherNext) << "a request on another registered display";
  EXPECT_EQ(NextRequest(hostDpy), hostNext) << "a request on the host's display";
  kfx::closeDisplay(other);
}

}  // namespace
