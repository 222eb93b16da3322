/*
 * Checks that variables this program sets for itself stay out of the programs it starts, while
 * inherited ones are passed on. It compares its own getenv view with what /usr/bin/env prints as a
 * child.
 */
#include "varn/platform/own_environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "varn/platform/run_program.hpp"

namespace {

using varn::platform::run_program;
using varn::platform::set_own_environment_variable;

TEST(OwnEnvironment, WhatThisProgramSetsForItselfReachesNoProgramItStartsAndWhatItWasStartedWithDoes) {
  ::setenv("VARN_FROM_THE_STARTER", "theirs", 1);  // as if the program had been started with it
  // The variable already exists, so the starter's value stays.
  set_own_environment_variable("VARN_FROM_THE_STARTER", "ours");
  set_own_environment_variable("VARN_OWN_SWITCH", "first");
  set_own_environment_variable("VARN_OWN_SWITCH", "1");
  EXPECT_STREQ(std::getenv("VARN_FROM_THE_STARTER"), "theirs");
  EXPECT_STREQ(std::getenv("VARN_OWN_SWITCH"), "1") << "the program's own libraries read it";

  // The leading newline lets a search for "\nNAME=" match the first line too, and never the tail
  // of a longer name.
  const std::string started = "\n" + run_program("/usr/bin/env", {}).standard_output;
  EXPECT_EQ(started.find("\nVARN_OWN_SWITCH="), std::string::npos) << started;
  EXPECT_NE(started.find("\nVARN_FROM_THE_STARTER=theirs\n"), std::string::npos) << started;
  EXPECT_NE(started.find("\nPATH="), std::string::npos) << "the rest of the environment is passed on";
}

}  // namespace
