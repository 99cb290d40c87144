/*
 * Tests the event bus on one thread, the emitter that turns typed calls into events for a slot,
 * the exception that stops a slot, and the feed that limits how often partial texts go out. In the
 * feed tests data runs from PartialFeed through SlotEvents to the EventBus, and a Recorder
 * subscribed to the bus keeps what arrives for comparison. Where delivery depends on a loop, the
 * test binds the bus to it first. Loops here run on virtual time, so the sleeps between updates
 * have exact lengths and cost no real waiting.
 */
#include "zorvik/state/events.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "zorvik/platform/log.h"

namespace zorvik::state {
namespace {

using loop::Loop;
using loop::Task;

Loop::Options virtual_time() {
  Loop::Options o;
  o.virtual_time = true;
  return o;
}

// Collects what the bus delivers.
struct Recorder {
  std::vector<Event> events;
  std::function<void()> off;
  // The subscription holds this object's address, so a Recorder must stay where it was made and
  // outlive the last emit on its bus.
  explicit Recorder(EventBus& bus) {
    off = bus.subscribe([this](const Event& e) { events.push_back(e); });
  }
  // The event's keys after `type`, `slot` and `ts`, as one JSON text.
  std::string fields(std::size_t i = 0) const {
    // Starts as an object and not as null, so an event without further keys reads as {}. Keys keep
    // the order they had in the event, and the text comparison depends on that.
    Event out = Event::object();
    for (const auto& [k, v] : events.at(i).items()) {
      if (k != "type" && k != "slot" && k != "ts") out[k] = v;
    }
    return out.dump();
  }
};

// ---------------------------------------------------------------------------
// EventBus on one thread

TEST(EventBus, UnboundDeliversOnTheCallersThreadBeforeEmitReturns) {
  EventBus bus;
  bus.emit(Event{{"type", "status"}});  // no subscribers: nothing happens
  Recorder r(bus);
  bus.emit(Event{{"type", "router"}, {"status", "live"}, {"detail", ""}});
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].dump(), R"({"type":"router","status":"live","detail":""})");
}

// With the loop running on this same thread, emit calls the subscribers directly and does not
// queue. An emit made inside a subscriber therefore finishes completely before the outer one goes
// on to its next subscriber.
TEST(EventBus, OnTheLoopThreadDeliveryIsImmediateAndReentrantEmitsNest) {
  Loop loop(virtual_time());
  EventBus bus;
  std::vector<std::string> seen;
  // Lets only the first event trigger another. Without it, each nested event would emit again
  // without end.
  bool reemitted = false;
  auto a = bus.subscribe([&](const Event& e) {
    seen.push_back("a:" + e["type"].get<std::string>());
    if (!reemitted) {
      reemitted = true;
      bus.emit(Event{{"type", "second"}});
    }
  });
  auto b = bus.subscribe([&](const Event& e) { seen.push_back("b:" + e["type"].get<std::string>()); });
  auto main = [&]() -> Task<> {
    bus.bind(loop.handle());
    bus.emit(Event{{"type", "first"}});
    // Everything ran before emit returned; the nested event reached both
    // subscribers before b saw the first.
    EXPECT_EQ(seen, (std::vector<std::string>{"a:first", "a:second", "b:second", "b:first"}));
    // Makes the lambda a coroutine although it never waits; loop.run needs the Task.
    co_return;
  };
  loop.run(main());
}

// Being on the thread that will later run the loop is not enough for direct delivery: until the
// loop runs, events wait in order, and poll hands over both.
TEST(EventBus, BoundButNotRunningQueuesUntilTheLoopRuns) {
  Loop loop(virtual_time());
  EventBus bus(loop.handle());
  Recorder r(bus);
  bus.emit(Event{{"type", "one"}});
  bus.emit(Event{{"type", "two"}});
  EXPECT_TRUE(r.events.empty());
  loop.poll();
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0]["type"], "one");
  EXPECT_EQ(r.events[1]["type"], "two");
}

// Follows one bus through its loop's end: queued while the loop is idle, direct once it is closed,
// and still direct when the Loop object no longer exists. The bus must therefore be able to tell
// from its handle alone that the loop is gone.
TEST(EventBus, AfterTheLoopClosedDeliveryIsInlineAgain) {
  EventBus bus;
  Recorder r(bus);
  {
    Loop loop(virtual_time());
    bus.bind(loop.handle());
    bus.emit(Event{{"type", "queued"}});
    loop.close();  // runs what was queued
    ASSERT_EQ(r.events.size(), 1u);
    bus.emit(Event{{"type", "closed"}});
    ASSERT_EQ(r.events.size(), 2u);
  }
  bus.emit(Event{{"type", "gone"}});  // the loop object is gone too
  EXPECT_EQ(r.events.size(), 3u);
}

TEST(EventBus, AFailingSubscriberIsLoggedAndTheOthersStillRun) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  auto log = get_logger("zorvik.control.events");
  // The sink writes into a local stream while the logger outlives this test, so it is taken off
  // again below before the stream goes away.
  log->sinks().push_back(sink);
  EventBus bus;
  auto bad = bus.subscribe([](const Event&) { throw std::runtime_error("kaboom"); });
  Recorder r(bus);
  EXPECT_NO_THROW(bus.emit(Event{{"type", "status"}}));
  // An event without a type is delivered all the same; the log names it None.
  EXPECT_NO_THROW(bus.emit(Event{{"level", "info"}}));
  log->sinks().pop_back();
  EXPECT_EQ(r.events.size(), 2u);
  const std::string text = out.str();
  EXPECT_NE(text.find("olay dinleyicisi patladi: status"), std::string::npos) << text;
  EXPECT_NE(text.find("kaboom"), std::string::npos) << text;
  EXPECT_NE(text.find("olay dinleyicisi patladi: None"), std::string::npos) << text;
}

// Cancellation is the one exception seen here that emit passes on. Logging it like any other
// failure would keep the surrounding task from stopping. The recorder subscribed later and gets
// nothing, because the dispatch ends at the throw.
TEST(EventBus, ACancellationInsideASubscriberLeavesTheDispatch) {
  EventBus bus;
  auto stop = bus.subscribe([](const Event&) { throw loop::Cancelled(); });
  Recorder r(bus);
  EXPECT_THROW(bus.emit(Event{{"type", "status"}}), loop::Cancelled);
  EXPECT_TRUE(r.events.empty());
}

// The same function subscribed twice makes two entries, each with its own unsubscriber. The count
// goes from 0 to 2 with both, to 3 with one left, and stays at 3 with none.
TEST(EventBus, UnsubscribeRemovesItsOwnEntryOnce) {
  EventBus bus;
  int calls = 0;
  auto fn = [&](const Event&) { ++calls; };
  auto off1 = bus.subscribe(fn);
  auto off2 = bus.subscribe(fn);
  bus.emit(Event{{"type", "x"}});
  EXPECT_EQ(calls, 2);
  off1();
  off1();  // already gone: no effect on the other entry
  bus.emit(Event{{"type", "x"}});
  EXPECT_EQ(calls, 3);
  off2();
  bus.emit(Event{{"type", "x"}});
  EXPECT_EQ(calls, 3);
}

TEST(EventBus, ChangesDuringADispatchApplyFromTheNextEvent) {
  EventBus bus;
  std::vector<std::string> seen;
  std::function<void()> off_b;
  auto a = bus.subscribe([&](const Event&) {
    seen.push_back("a");
    // The exchange empties off_b before calling it, so b is unsubscribed once although a runs for
    // both events. The first event gives a and b, the second a alone.
    if (off_b) std::exchange(off_b, nullptr)();
  });
  off_b = bus.subscribe([&](const Event&) { seen.push_back("b"); });
  bus.emit(Event{{"type", "x"}});  // b was in the snapshot: still called
  bus.emit(Event{{"type", "x"}});
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "a"}));
}

// ---------------------------------------------------------------------------
// SlotEvents

TEST(SlotEvents, ConversionTable) {
  auto bus = std::make_shared<EventBus>();
  Recorder r(*bus);
  SlotEvents ev(bus, "listen");
  // One call on the emitter, the type it must produce, and the remaining keys as exact text.
  struct Case {
    std::function<void()> emit;
    const char* type;
    const char* fields;
  };
  Turn full;
  full.heard = "merhaba";
  full.text = "hello";
  full.source = "tr";
  full.target = "en";
  full.latency = 0.5;
  full.interrupted = true;
  // The expected texts fix the conversions. Quota figures lose their fraction toward zero, so 3.9
  // becomes 3 and -3.9 becomes -3. Billed seconds take the spoken value when not given (1.5),
  // while an explicit 0.0 stays 0.0. A whole number for `until` comes out as a float, 12 as 12.0.
  // An empty turn has null for its languages and latency, and a log record has a code key only
  // when one is passed.
  const std::vector<Case> cases = {
      {[&] { ev.status("live"); }, "status", R"({"status":"live","detail":"","until":0.0})"},
      {[&] { ev.status("reconnecting", "x", 0.0); }, "status", R"({"status":"reconnecting","detail":"x","until":0.0})"},
      {[&] { ev.status("reconnecting", "", 12); }, "status", R"({"status":"reconnecting","detail":"","until":12.0})"},
      {[&] { ev.turn(); }, "turn",
       R"({"heard":"","text":"","source":null,"target":null,"latency":null,"interrupted":false})"},
      {[&] { ev.turn(full); }, "turn",
       R"({"heard":"merhaba","text":"hello","source":"tr","target":"en","latency":0.5,"interrupted":true})"},
      {[&] { ev.partial("a", "b"); }, "partial", R"({"heard":"a","text":"b"})"},
      {[&] { ev.log("info", "konu degisti"); }, "log", R"({"level":"info","text":"konu degisti"})"},
      {[&] { ev.log("error", "bad", "bad_value"); }, "log", R"({"level":"error","text":"bad","code":"bad_value"})"},
      {[&] { ev.quota(3.9, 60.0); }, "quota", R"({"used":3,"budget":60})"},
      {[&] { ev.quota(-3.9, 0); }, "quota", R"({"used":-3,"budget":0})"},
      {[&] { ev.usage(1.5, 2.0, 3.0); }, "usage", R"({"spoken_s":1.5,"streamed_s":2.0,"sent_s":3.0,"billed_s":1.5})"},
      {[&] { ev.usage(1.5, 2.0, 3.0, 0.0); }, "usage",
       R"({"spoken_s":1.5,"streamed_s":2.0,"sent_s":3.0,"billed_s":0.0})"},
      {[&] { ev.level(1.7); }, "level", R"({"value":1.7})"},
      {[&] { ev.plan(Event{{"tier", "pro"}, {"chars_used", 5}}); }, "plan", R"({"tier":"pro","chars_used":5})"},
      {[&] { ev.target("de"); }, "target", R"({"code":"de"})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Emptied for each case, so index 0 is the event of this call and the size check catches a
    // call that sends none or two.
    r.events.clear();
    cases[i].emit();
    ASSERT_EQ(r.events.size(), 1u) << cases[i].type;
    const Event& e = r.events[0];
    // Walks the first three keys by position, because their order is part of what is checked. The
    // time itself varies and is only tested for being a float.
    auto it = e.begin();
    EXPECT_EQ(it.key(), "type");
    EXPECT_EQ(*it, cases[i].type);
    ++it;
    EXPECT_EQ(it.key(), "slot");
    EXPECT_EQ(*it, "listen");
    ++it;
    EXPECT_EQ(it.key(), "ts");
    EXPECT_TRUE(it->is_number_float());
    EXPECT_EQ(r.fields(), cases[i].fields) << "case " << i << " (" << cases[i].type << ")";
  }
}

// A task's emitter carries its run number after the common keys, so a
// reader can tell it from the slot's previous task; without one the key is
// left out.
TEST(SlotEvents, ARunNumberFollowsTheCommonKeys) {
  auto bus = std::make_shared<EventBus>();
  Recorder r(*bus);
  SlotEvents tagged(bus, "speak", 7);
  EXPECT_EQ(tagged.run(), 7u);
  tagged.target("ja");
  SlotEvents plain(bus, "speak");
  plain.target("ja");
  ASSERT_EQ(r.events.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.events[0].items()) keys.push_back(k);
  // The run number stands between the common keys and the event's own field, here `code`.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "slot", "ts", "run", "code"}));
  EXPECT_EQ(r.events[0]["run"], 7);
  EXPECT_FALSE(r.events[1].contains("run"));
}

TEST(SlotEvents, TimestampIsTheWallClock) {
  auto bus = std::make_shared<EventBus>();
  Recorder r(*bus);
  SlotEvents ev(bus);
  EXPECT_EQ(ev.slot(), "speak");
  // Clock readings before and after the call enclose the timestamp, so the test needs no
  // tolerance.
  const double before = loop::wall_clock();
  ev.level(0.1);
  const double after = loop::wall_clock();
  const double ts = r.events.at(0)["ts"].get<double>();
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
}

// A plan field named after `slot` or `ts` takes its value in place; the
// type and the run number stay the emitter's own, with or without a run.
TEST(SlotEvents, PlanReplacesTheCommonKeysInPlaceButNotTheTypeOrTheRun) {
  auto bus = std::make_shared<EventBus>();
  Recorder r(*bus);
  // Four of the five fields clash with keys the emitter writes itself. `slot` and `ts` take the
  // new values at their usual places, `type` and `run` are ignored, and only `tier` is added at
  // the end.
  const Event fields{{"tier", "pro"}, {"ts", 1.5}, {"type", "status"}, {"run", 99}, {"slot", "other"}};
  SlotEvents(bus, "speak", 7).plan(fields);
  SlotEvents(bus, "speak").plan(fields);
  // An array has no keys to merge, so it is refused with an exception.
  EXPECT_THROW(SlotEvents(bus).plan(Event::array()), std::invalid_argument);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].dump(), R"({"type":"plan","slot":"other","ts":1.5,"run":7,"tier":"pro"})");
  EXPECT_EQ(r.events[1].dump(), R"({"type":"plan","slot":"other","ts":1.5,"tier":"pro"})");
}

TEST(SlotEvents, WithoutABusEverythingIsDroppedButConversionsStillRun) {
  SlotEvents ev;
  EXPECT_EQ(ev.bus(), nullptr);
  ev.status("live");
  ev.turn();
  ev.partial();
  ev.log("info", "x");
  ev.usage(1, 2, 3);
  ev.level(0.5);
  ev.target("en");
  ev.plan(Event{{"tier", "free"}});
  // Arguments are checked before the missing bus matters: NaN has no whole-number value and an
  // array is no plan. A wrong call thus fails the same way whether or not anyone listens.
  EXPECT_THROW(ev.quota(std::nan(""), 1), std::invalid_argument);
  EXPECT_THROW(ev.plan(Event::array()), std::invalid_argument);
}

// Without a message, what() falls back to the code, so a log line or a handler for
// std::runtime_error has text to show in both forms.
TEST(SlotStopped, ReadsAsItsMessageOrItsCode) {
  const SlotStopped bare("signed_out");
  EXPECT_STREQ(bare.what(), "signed_out");
  EXPECT_EQ(bare.code, "signed_out");
  const SlotStopped full("signed_out", "oturum kapandi");
  EXPECT_STREQ(full.what(), "oturum kapandi");
  EXPECT_EQ(full.code, "signed_out");
  const std::runtime_error& base = full;
  EXPECT_STREQ(base.what(), "oturum kapandi");
}

// ---------------------------------------------------------------------------
// PartialFeed, in virtual time

struct FeedRig {
  Loop loop{virtual_time()};
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  Recorder rec{*bus};
  std::shared_ptr<SlotEvents> events = std::make_shared<SlotEvents>(bus, "speak");
  PartialFeed feed{events};

  // Each partial as "heard|text", so a lone "|" is the empty partial that removes a shown one.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& e : rec.events) out.push_back(e["heard"].get<std::string>() + "|" + e["text"].get<std::string>());
    return out;
  }
  // Runs `body` as a loop task, so the feed reads the virtual clock.
  void run(std::function<Task<>(FeedRig&)> body) { loop.run(body(*this)); }
};

// The first update goes out at once. The one at 0.05 s is held back and the one at 0.06 s replaces
// it, so flush sends only the newest text and "hel" never appears.
TEST(PartialFeed, HoldsBackInsideTheIntervalAndFlushSendsTheLatest) {
  FeedRig r;
  r.run([](FeedRig& r) -> Task<> {
    r.feed.update("mer", "");
    co_await loop::sleep(0.05);
    r.feed.update("merhaba", "hel");
    // EXPECT and not ASSERT inside these bodies, since a failing ASSERT uses a plain return, which
    // a coroutine may not contain.
    EXPECT_EQ(r.sent(), (std::vector<std::string>{"mer|"}));
    co_await loop::sleep(0.01);
    r.feed.update("merhaba dunya", "hello");
    r.feed.flush();  // no interval check: goes out at once
    EXPECT_EQ(r.sent(), (std::vector<std::string>{"mer|", "merhaba dunya|hello"}));
    r.feed.flush();  // nothing waits
    EXPECT_EQ(r.sent().size(), 2u);
  });
}

// Updates 0.12 s apart are far enough from each other to go out directly. Surrounding white space
// is stripped, and a text equal to the last one is still sent.
TEST(PartialFeed, UpdatesAtTheIntervalAreEachSentEvenWhenEqual) {
  FeedRig r;
  r.run([](FeedRig& r) -> Task<> {
    for (int i = 0; i < 3; ++i) {
      r.feed.update("  ayni  ", "\tsame\n");
      co_await loop::sleep(0.12);
    }
    EXPECT_EQ(r.sent(), (std::vector<std::string>{"ayni|same", "ayni|same", "ayni|same"}));
  });
}

// clear sends an empty partial only while a text is shown, so of three calls just the second sends
// one. It also drops the text held back at 0.01 s, which leaves the later flush nothing to send.
TEST(PartialFeed, ClearRemovesAShownPartialOnceAndDropsAWaitingText) {
  FeedRig r;
  r.run([](FeedRig& r) -> Task<> {
    r.feed.clear();  // nothing shown: nothing sent
    EXPECT_TRUE(r.sent().empty());
    r.feed.update("a", "b");
    co_await loop::sleep(0.01);
    r.feed.update("a b", "c");  // held back
    r.feed.clear();
    r.feed.clear();
    r.feed.flush();  // the waiting text was discarded
    EXPECT_EQ(r.sent(), (std::vector<std::string>{"a|b", "|"}));
  });
}

// A blank update counts for the timing even when it sends nothing. The one at 0 s starts the
// interval, so "x" at 0.05 s has to wait for the flush.
TEST(PartialFeed, BlankUpdatesWhileNothingIsShownSendNothingYetRestartTheInterval) {
  FeedRig r;
  r.run([](FeedRig& r) -> Task<> {
    r.feed.update("  ", "");
    EXPECT_TRUE(r.sent().empty());
    co_await loop::sleep(0.05);
    r.feed.update("x", "");
    EXPECT_TRUE(r.sent().empty());  // held back by the restarted interval
    r.feed.flush();
    EXPECT_EQ(r.sent(), (std::vector<std::string>{"x|"}));
    // Text that strips to empty while shown: one empty partial, then silence.
    co_await loop::sleep(0.2);
    // By now the interval is over and "x" is still shown, so the blank text goes out as "|". The
    // next blank finds nothing shown and is dropped.
    r.feed.update(" ", " ");
    co_await loop::sleep(0.2);
    r.feed.update("", "");
    EXPECT_EQ(r.sent(), (std::vector<std::string>{"x|", "|"}));
  });
}

}  // namespace
}  // namespace zorvik::state
