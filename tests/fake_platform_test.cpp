// The real tool against the scripted fake platform, with its GLib main-loop
// calls traced into the same call log.
#include "case_name.h"
#include "temp_dir.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kUsage[] = "Usage: post_cue_point <cuepoint>\n";

// One line of the call log, written as a time in microseconds, a space, then the call and its
// arguments.
struct LogLine {
  gint64 t_us;
  std::string call; // first word
  std::string text; // the whole line but the time
};

// Matches the escaped form in the log: a newline becomes \n and a byte outside ASCII an octal
// escape, so any value stays on one line.
std::string quoted(const std::string &value)
{
  gchar *escaped = g_strescape(value.c_str(), nullptr);
  std::string result = std::string("\"") + escaped + "\"";
  g_free(escaped);
  return result;
}

std::string last_word(const std::string &text)
{
  // Without a space rfind gives npos, and npos + 1 is 0, so the whole text comes back.
  return text.substr(text.rfind(' ') + 1);
}

// The value runs to the next space or the end of the text: "user_data=7 loop=9" gives "7" for
// user_data. An absent name gives an empty string.
std::string field(const std::string &text, const std::string &name)
{
  size_t at = text.find(name + "=");
  if (at == std::string::npos)
    return {};
  at += name.size() + 1;
  return text.substr(at, text.find(' ', at) - at);
}

// A finished run of the tool with its log in the order written, which the tests search by call
// name or by the start of a line.
struct Traced {
  ToolRun run;
  std::vector<LogLine> log;

  std::vector<LogLine> calls(const std::string &call) const
  {
    std::vector<LogLine> found;
    for (const auto &line : log)
      if (line.call == call)
        found.push_back(line);
    return found;
  }

  // The reference points into log, so it must not outlive this object. A missing call throws,
  // which fails the test with the call's name.
  const LogLine &first(const std::string &call) const
  {
    for (const auto &line : log)
      if (line.call == call)
        return line;
    throw std::runtime_error("no call to " + call);
  }

  // Milliseconds from the first line that starts with `prefix` until the
  // loop returned.
  double ms_to_return_from(const std::string &prefix) const
  {
    // A prefix may need its trailing space or arguments to pick out one call, as "g_timeout_add
    // 2000 " does among the timers. From 1000000 to 3050000 microseconds is 2050 ms.
    for (const auto &line : log)
      if (line.text.rfind(prefix, 0) == 0)
        return static_cast<double>(first("g_main_loop_run_returned").t_us - line.t_us) / 1000.0;
    throw std::runtime_error("no line starting " + prefix);
  }
};

class FakePlatform : public ::testing::Test {
protected:
  // Declared before log_path, whose initializer reads dir.path. Each test gets a new fixture, so
  // no log carries over.
  TempDir dir;
  std::string log_path = dir.path + "/calls.log";

  Traced run(const std::vector<std::string> &args, const std::string &script,
             const std::string &program = {})
  {
    Traced traced;
    // The library path points the tool at the fake platform and the preload adds the GLib tracing;
    // both write to the one log, which is what makes the order of their calls comparable.
    traced.run = run_tool({args,
                           {{"LD_LIBRARY_PATH", FAKE_LIB_DIR},
                            {"LD_PRELOAD", GLIB_TRACE_PATH},
                            {"FAKE_PLATFORM_LOG", log_path},
                            {"FAKE_PLATFORM_SCRIPT", script}},
                           program,
                           {}});
    // If nothing was logged there may be no file; reading then fails at once and leaves the log
    // empty, which the usage tests expect.
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) {
      // "1234 g_main_loop_new context=0" becomes time 1234, call "g_main_loop_new" and text from
      // the call onward.
      size_t space = line.find(' ');
      std::string text = line.substr(space + 1);
      traced.log.push_back(
          {std::stoll(line.substr(0, space)), text.substr(0, text.find(' ')), text});
    }
    return traced;
  }

  // For runs with one argument, whatever their exit status: the tool has to exit by itself, print
  // nothing and release what it was given.
  Traced run_value(const std::string &value, const std::string &script)
  {
    Traced traced = run({value}, script);
    EXPECT_TRUE(traced.run.exited);
    EXPECT_EQ(traced.run.out, "");
    EXPECT_EQ(traced.run.err, "");
    expect_each_released_once(traced.log);
    return traced;
  }

  // Every handle and event the fake handed out is freed exactly once, and
  // nothing else is freed.
  static void expect_each_released_once(const std::vector<LogLine> &log)
  {
    // Maps each handle to the number of times it was freed. The first pass enters the handles
    // handed out, at 0; the second counts the frees.
    std::map<std::string, int> released;
    for (const auto &line : log) {
      std::istringstream words(line.text);
      std::vector<std::string> tokens;
      for (std::string word; words >> word;)
        tokens.push_back(word);
      // Only results with a '#' are handles: "-> producer#1" is entered, while the "-> 42" of a
      // declared event is not.
      if (tokens.size() >= 2 && tokens[tokens.size() - 2] == "->" &&
          tokens.back().find('#') != std::string::npos)
        released.emplace(tokens.back(), 0);
      // A delivered event belongs to the tool from then on; a dropped delivery hands over nothing.
      if (line.call == "deliver" && tokens.size() >= 2 && tokens[1] != "dropped")
        released.emplace(tokens[1], 0);
    }
    for (const auto &line : log) {
      if (line.call.size() < 5 || line.call.compare(line.call.size() - 5, 5, "_free") != 0)
        continue;
      // Finds the word around the '#': in "event_declaration_free 42 declaration#1" it starts
      // after the last space before the '#', giving "declaration#1". A free without a handle gives
      // an empty string, which fails the lookup below.
      std::string handle = line.text.substr(line.text.find('#') == std::string::npos
                                                ? line.text.size()
                                                : line.text.rfind(' ', line.text.find('#')) + 1);
      handle = handle.substr(0, handle.find(' '));
      EXPECT_EQ(line.text.find(" again"), std::string::npos) << line.text;
      // Comes before the increment, which would otherwise enter the unknown handle as a new key.
      ASSERT_EQ(released.count(handle), 1U) << "freed what was never handed out: " << line.text;
      ++released[handle];
    }
    // A count of 0 is a leak and 2 a double free.
    for (const auto &[handle, count] : released)
      EXPECT_EQ(count, 1) << handle;
  }
};

// --- the order and arguments of every call ---------------------------------

struct ValueCase {
  std::string name;
  std::string value;
};

class CallOrder : public FakePlatform, public ::testing::WithParamInterface<ValueCase> {};

// Compares the entire log, so an extra, missing or moved call fails as surely as a wrong argument.
TEST_P(CallOrder, SetUpRunAndTearDownInOrderWithTheValueUnchanged)
{
  const std::string &value = GetParam().value;
  Traced t = run_value(value, "state=0:1;echo=0");
  ASSERT_EQ(t.run.status, 0);

  // These are addresses that change from run to run, so they are read from the log and then
  // demanded wherever the loop or the user data appears again.
  const std::string loop = last_word(t.first("g_main_loop_new").text);
  const std::string run = field(t.first("event_producer_new_full").text, "user_data");
  ASSERT_NE(loop, "0");
  ASSERT_NE(run, "0");
  // The deadline is armed before the loop runs, and the scripted report arrives once it does.
  // event#1 is the one the tool sends and event#2 the echo that comes back, each with a free of
  // its own.
  const std::vector<std::string> expected = {
      "command_source_register_mainloop_thread",
      "g_main_loop_new context=0 is_running=0 -> " + loop,
      "event_producer_new_full \"PostCue\" user_data=" + run + " loop=" + loop +
          " loop_running=0 default_context=1 -> producer#1",
      "event_consumer_new \"PostCue\" producer#1 -> consumer#1",
      "subscribe_expression_new -> expression#1",
      "subscribe_expression_add_key_value expression#1 \"cuepoint\" " + quoted(value),
      "event_consumer_subscribe consumer#1 expression#1 user_data=" + run,
      "event_declaration_new 1 -> declaration#1",
      "event_declaration_add_key_value declaration#1 \"cuepoint\" " + quoted(value) + " 4",
      "event_producer_declare producer#1 declaration#1 -> 42",
      "event_declaration_free 42 declaration#1",
      "g_timeout_add 2000 " + run,
      "g_main_loop_run " + loop,
      "state_report producer#1 flag=1",
      "g_timeout_add 500 " + run,
      "event_producer_prepare_event producer#1 42 -> event#1",
      "event_producer_send_event producer#1 event#1 0",
      "event_free event#1",
      "deliver event#2 echo",
      "event_free event#2",
      "g_main_loop_quit " + loop,
      "g_main_loop_run_returned " + loop,
      "event_consumer_free consumer#1",
      "event_producer_free producer#1",
      "subscribe_expression_free expression#1",
      "g_main_loop_unref " + loop,
  };
  std::vector<std::string> actual;
  for (const auto &line : t.log)
    actual.push_back(line.text);
  EXPECT_EQ(actual, expected);
}

// Values that look like options, need escaping or are long; each has to reach both the
// subscription and the declaration byte for byte.
const ValueCase kValues[] = {
    {"Empty", ""},
    {"Spaces", "two words"},
    {"LongOption", "--cuepoint=7"},
    {"Dash", "-"},
    {"NonAscii", "na\xc3\xafve \xe2\x98\x83 \xe6\x9d\xb1"},
    {"QuoteAndBackslash", "quote\" back\\slash"},
    {"Controls", "tab\tnew\nline"},
    {"Long", std::string(4096, 'v')},
};
// The name becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Values, CallOrder, ::testing::ValuesIn(kValues),
                         [](const auto &info) { return info.param.name; });

// --- state reports ------------------------------------------------------------

struct StateCase {
  const char *name;
  const char *script;
  int status;
  // How many events the tool should send, not how many reports it gets.
  size_t sends;
};

class StateReports : public FakePlatform, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateReports, EachSetFlagSendsOnce500MsAfterItsReport)
{
  const StateCase &c = GetParam();
  Traced t = run_value("cue", c.script);
  EXPECT_EQ(t.run.status, c.status);

  // Reports with the flag clear are left out, so that the i-th send lines up with the i-th report
  // that armed it.
  std::vector<LogLine> set_reports;
  for (const auto &line : t.calls("state_report"))
    if (line.text != "state_report producer#1 flag=0")
      set_reports.push_back(line);
  std::vector<LogLine> sends = t.calls("event_producer_send_event");
  // Stops here on a wrong count, before the loop pairs sends with reports by index.
  ASSERT_EQ(sends.size(), c.sends);
  for (size_t i = 0; i < sends.size(); ++i) {
    double after_ms = static_cast<double>(sends[i].t_us - set_reports[i].t_us) / 1000.0;
    // The report is logged before its timer is armed, so the gap cannot fall short of 500 ms; the
    // 400 ms above that is room for a busy machine.
    EXPECT_GE(after_ms, 500.0) << "send " << i;
    EXPECT_LT(after_ms, 500.0 + 400.0) << "send " << i;
  }
}

// 256 has a zero low byte and 2147483648 only the top bit, yet both count as set. In the last case
// the send would be due at 100 + 500 = 600 ms, but the delivery at 150 ms has already ended the
// run with status 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateReports,
    ::testing::Values(
        StateCase{"FlagZeroArmsNothing", "state=0:0;state=300:0", 1, 0},
        StateCase{"TwoReports100MsApartSendTwice", "state=0:1;state=100:1", 1, 2},
        // The whole 32-bit word, not its low byte, nor 1 alone.
        StateCase{"AnyNonZeroWordIsSet", "state=0:2;state=100:256;state=200:2147483648", 1, 3},
        StateCase{"ReportDuringSetUpIsHonoured", "state=setup:1;echo=0", 0, 1},
        StateCase{"ReportTooCloseToTheEndSendsNothing", "state=100:1;deliver=150", 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FakePlatform, ReportDuringSetUpComesBeforeTheLoopRuns)
{
  Traced t = run_value("cue", "state=setup:1;echo=0");
  // Inside event_producer_new_full: after its line, before the consumer's.
  ASSERT_GE(t.log.size(), 6U);
  EXPECT_EQ(t.log[2].call, "event_producer_new_full");
  EXPECT_EQ(t.log[3].text, "state_report producer#1 flag=1");
  EXPECT_EQ(t.log[4].text.rfind("g_timeout_add 500 ", 0), 0U) << t.log[4].text;
  EXPECT_EQ(t.log[5].call, "event_consumer_new");
}

// --- how a run ends -------------------------------------------------------------

struct EndCase {
  const char *name;
  const char *script;
  int status;
  size_t deliveries;
  // The script's timers start when the producer is made, a little before the
  // deadline is armed: each bound is taken from the reference it holds for.
  double min_ms; // from the producer's creation to the loop's return
  double max_ms; // from the deadline's arming to the loop's return
};

class RunEnd : public FakePlatform, public ::testing::WithParamInterface<EndCase> {};

// Each script settles what comes back and when; the status says whether an event arrived, and the
// two bounds say what ended the loop.
TEST_P(RunEnd, StatusAndTimingFollowWhatCameBack)
{
  const EndCase &c = GetParam();
  Traced t = run_value("cue", c.script);
  EXPECT_EQ(t.run.status, c.status);
  EXPECT_EQ(t.calls("deliver").size(), c.deliveries);
  EXPECT_GE(t.ms_to_return_from("event_producer_new_full "), c.min_ms);
  EXPECT_LT(t.ms_to_return_from("g_timeout_add 2000 "), c.max_ms);
}

// An upper bound of 1500 ms lies below the 2000 ms deadline, so passing it shows that something
// else ended the loop. The echo cannot come before the send at 500 ms. A delivery during tear-down
// comes after the loop has run to its deadline and still gives status 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunEnd,
    ::testing::Values(
        EndCase{"EchoEndsTheRunAtOnce", "state=0:1;echo=0", 0, 1, 500, 1500},
        EndCase{"EventFromAnotherProducerCounts", "state=0:0;deliver=100", 0, 1, 90, 1500},
        EndCase{"SeveralDeliveriesAllReleased", "deliver=100x3", 0, 3, 90, 1500},
        EndCase{"DeliveryDuringTearDownStillSucceeds", "state=0:0;deliver=teardown", 0, 1, 2000,
                2600},
        EndCase{"NoEchoEndsByTheDeadline", "state=0:1", 1, 0, 2000, 2600},
        // Neither the echo nor the deadline: no success read out of the record.
        EndCase{"LoopEndedOtherwiseIsNoSuccess", "state=0:0;quit=100", 1, 0, 90, 1500}),
    [](const auto &info) { return std::string(info.param.name); });

// With no state report nothing arms the 500 ms timer, so the run succeeds without preparing an
// event.
TEST_F(FakePlatform, AnotherProducersEventNeedsNoSend)
{
  Traced t = run_value("cue", "deliver=50");
  EXPECT_EQ(t.run.status, 0);
  EXPECT_TRUE(t.calls("event_producer_prepare_event").empty());
}

// --- the command line ------------------------------------------------------------

struct UsageCase {
  const char *name;
  std::vector<std::string> args;
  // Runs the tool through a symbolic link with another name.
  bool renamed;
};

class Usage : public FakePlatform, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, WrongCountPrintsUsageAndTouchesNothing)
{
  const UsageCase &c = GetParam();
  std::string program;
  // The usage text has to keep its fixed name whatever name the program is started by.
  if (c.renamed) {
    program = dir.path + "/other-name";
    ASSERT_EQ(symlink(tool_path().c_str(), program.c_str()), 0);
  }
  // The script would report during set-up and echo a send, so any use of the platform would leave
  // lines in the log.
  Traced t = run(c.args, "state=setup:1;echo=0", program);
  EXPECT_TRUE(t.run.exited);
  EXPECT_EQ(t.run.status, 1);
  EXPECT_EQ(t.run.out, kUsage);
  EXPECT_EQ(t.run.err, "");
  // The streamed message is evaluated only on failure, so front() is not called on an empty log.
  EXPECT_TRUE(t.log.empty()) << t.log.front().text;
}

// The count alone decides: "--help" among three arguments gets the same text and status 1 as no
// argument at all.
INSTANTIATE_TEST_SUITE_P(Cases, Usage,
                         ::testing::Values(UsageCase{"NoArgument", {}, false},
                                           UsageCase{"TwoArguments", {"cue", "more"}, false},
                                           UsageCase{"ThreeArguments", {"--help", "b", "c"}, false},
                                           UsageCase{
                                               "RenamedBinaryStillSaysPostCuePoint", {}, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
