/*
 * Checks how a backup holds a server's world saving still. begin_flush asks the control and
 * returns a guard, whose consistency says what the copy may claim and whose armed state says
 * whether a resume is owed. release_flush_guard or the guard's destructor settles that debt.
 * ScriptedControl plays the server: its answers are set before begin_flush and its counters read
 * afterwards, while a log::Capture has to exist before the calls it watches.
 */
#include "varn/backup/consistency.hpp"

#include "varn/log/log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/backup_fixture.hpp"

using varn::backup::begin_flush;
using varn::backup::Consistency;
using varn::backup::ConsistencyControl;
using varn::backup::release_flush_guard;

using varn::backup::testing::ScriptedControl;

TEST(WorldConsistency, AStoppedServerIsNeverFlushedNorResumed) {
  varn::log::Capture log;
  ScriptedControl control;
  control.running = false;
  {
    auto guard = begin_flush(control);
    EXPECT_EQ(guard.consistency(), Consistency::ServerStopped);
    EXPECT_FALSE(guard.armed());
    // Nothing was paused, so releasing has no one to call and no error to return.
    EXPECT_EQ(release_flush_guard(guard), std::nullopt);
  }
  EXPECT_EQ(control.flushes, 0);
  EXPECT_EQ(control.resumes, 0);
  EXPECT_TRUE(log.events().empty());
}

TEST(WorldConsistency, AServerThatIsStartingOrStoppingIsNotFlushedButTheCopyIsLive) {
  varn::log::Capture log;
  ScriptedControl control;
  control.running = false;
  // active alone moves the result from ServerStopped to Live, since files may change under the
  // copy, and it earns one warning.
  control.active = true;
  {
    auto guard = begin_flush(control);
    EXPECT_EQ(guard.consistency(), Consistency::Live);
    EXPECT_FALSE(guard.armed());
  }
  EXPECT_EQ(control.flushes, 0);
  EXPECT_EQ(control.resumes, 0);
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0].level, varn::log::Level::warn);
}

TEST(WorldConsistency, AConfirmedFlushIsFlushedAndResumedExactlyOnceHoweverOftenReleased) {
  ScriptedControl control;
  control.running = true;
  {
    auto guard = begin_flush(control);
    EXPECT_EQ(guard.consistency(), Consistency::Flushed);
    EXPECT_TRUE(guard.armed());
    // Only the first release may reach the control; the two later ones must find nothing owed, or
    // resumes would be 3.
    release_flush_guard(guard);
    release_flush_guard(guard);
  }  // and once more by the destructor
  EXPECT_EQ(control.flushes, 1);
  EXPECT_EQ(control.resumes, 1);
}

TEST(WorldConsistency, AnUnconfirmedFlushBacksUpLiveAndStillOwesTheResume) {
  varn::log::Capture log;
  ScriptedControl control;
  control.running = true;
  control.flush_error = "the server did not answer in time";
  {
    auto guard = begin_flush(control);
    EXPECT_EQ(guard.consistency(), Consistency::Live);
    // A flush that reported failure may still have paused saving, so the guard stays armed and its
    // destructor resumes.
    EXPECT_TRUE(guard.armed());
  }
  EXPECT_EQ(control.resumes, 1);
  auto warned = log.find("server would not confirm a world flush; backing up live");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, varn::log::Level::warn);
  EXPECT_EQ(warned[0].target, "varn_backup::consistency");
  EXPECT_EQ(*warned[0].field("error"), "the server did not answer in time");
}

TEST(WorldConsistency, AFailedResumeIsLoggedAndHandedToTheCaller) {
  varn::log::Capture log;
  ScriptedControl control;
  control.running = true;
  control.resume_error = "server is not running";
  auto guard = begin_flush(control);
  EXPECT_EQ(release_flush_guard(guard), "server is not running");
  // The error is handed over once; a second release neither tries again nor repeats it.
  EXPECT_EQ(release_flush_guard(guard), std::nullopt);
  auto logged = log.find(
      "could not re-enable world saving after a backup \xE2\x80\x94 run `save-on` in the server console");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, varn::log::Level::error);
  EXPECT_EQ(*logged[0].field("error"), "server is not running");
  EXPECT_EQ(control.resumes, 1);
}

TEST(WorldConsistency, AGuardLeftByAnExceptionResumesOnceAndAThrowingResumeDoesNotEscape) {
  ScriptedControl control;
  control.running = true;
  try {
    auto guard = begin_flush(control);
    throw std::runtime_error("archiving failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(control.resumes, 1);

  control.resume_throws = true;
  EXPECT_NO_THROW({ auto guard = begin_flush(control); });
  // The count carries on from the 1 above: the throwing call was made once and its exception
  // stayed inside the destructor.
  EXPECT_EQ(control.resumes, 2);
}
