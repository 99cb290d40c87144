#pragma once
// The account service on a virtual-time loop against the fake account
// service over loopback: a real store in a temporary folder (its writes can
// be held at a gate), the fake's clock in step with the service's, and a
// count of announcements.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_account/fake_account_server.h"
#include "support/account_service_peer.h"
#include "support/temp_dir.h"
#include "zorvik/account/service.h"
#include "zorvik/loop/peer.h"
#include "zorvik/platform/protected_data.h"

namespace zorvik::account::testing {

using Peer = AccountServicePeer;

// The real files, with writes of the account file that can be held at a
// gate and a record of how many ran at once. A write held at the gate holds
// no virtual clock; the gate's opening marks the held writes at work until
// each has woken.
class GatedFiles final : public StoreFiles {
 public:
  std::shared_ptr<StoreFiles> real = real_store_files();

  void close_gate() {
    std::lock_guard l(m_);
    open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard l(m_);
      open_ = true;
      for (int i = static_cast<int>(waking_.size()); i < waiting_; ++i) waking_.emplace_back("a write let through the gate");
    }
    cv_.notify_all();
  }
  int waiting() const {
    std::lock_guard l(m_);
    return waiting_;
  }
  int writes() const {
    std::lock_guard l(m_);
    return writes_;
  }
  int most_at_once() const {
    std::lock_guard l(m_);
    return most_;
  }

  std::optional<std::string> read(const std::filesystem::path& f) override { return real->read(f); }
  void make_dir(const std::filesystem::path& d) override { real->make_dir(d); }
  void write_synced(const std::filesystem::path& f, std::string_view data) override {
    {
      std::unique_lock l(m_);
      ++busy_;
      most_ = std::max(most_, busy_);
      ++waiting_;
      if (!open_) {
        {
          loop::QuietWait held;
          cv_.wait(l, [&] { return open_; });
        }
        if (!waking_.empty()) waking_.pop_back();
      }
      --waiting_;
    }
    real->write_synced(f, data);
    std::lock_guard l(m_);
    --busy_;
    ++writes_;
  }
  void replace(const std::filesystem::path& from, const std::filesystem::path& to) override { real->replace(from, to); }
  void remove(const std::filesystem::path& f) noexcept override { real->remove(f); }
  void sync_dir(const std::filesystem::path& d) noexcept override { real->sync_dir(d); }
  void sleep(double) override {}

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;
  int busy_ = 0;
  int most_ = 0;
  int waiting_ = 0;
  int writes_ = 0;
  std::vector<loop::PeerBusy> waking_;  // one per held write the gate let go
};

inline loop::Loop::Options virtual_loop() {
  loop::Loop::Options o;
  o.virtual_time = true;
  return o;
}

struct Rig {
  fake_account::FakeAccountServer fake;
  zorvik::testing::TempDir tmp;
  std::filesystem::path key = tmp / "data" / "protect.key";
  std::filesystem::path dir = tmp / "data" / "account";
  std::shared_ptr<GatedFiles> files = std::make_shared<GatedFiles>();
  loop::Loop lp{virtual_loop()};
  // The last time the service read its clock, which the fake reads as its
  // own: both sides see the loop's virtual wall clock.
  std::atomic<double> mirror{0.0};
  int announcements = 0;
  std::function<void()> on_change;  // extra listener work
  std::shared_ptr<AccountStore> store;
  std::unique_ptr<AccountService> service;

  explicit Rig(std::string dev_email = "dev@example.com") {
    mirror = lp.wall_time();
    fake.set_clock([this] { return mirror.load(); });
    store = make_store();
    service = make_service(dev_email);
  }
  ~Rig() {
    if (service) close();
  }

  std::shared_ptr<AccountStore> make_store() {
    StoreOptions o;
    o.directory = dir;
    o.protect = default_protect(key);
    o.unprotect = default_unprotect(key);
    o.files = files;
    return std::make_shared<AccountStore>(std::move(o));
  }

  std::unique_ptr<AccountService> make_service(std::string dev_email, GoogleFactory google = {},
                                               std::optional<std::string> google_id = std::nullopt) {
    ServiceOptions o;
    o.dev_email = dev_email.empty() ? std::nullopt : std::optional<std::string>(dev_email);
    o.google_client_id = std::move(google_id);
    o.google_factory = std::move(google);
    o.api = std::make_shared<AccountApi>(fake.base_url());
    o.store = store;
    o.on_change = [this] {
      ++announcements;
      if (on_change) on_change();
    };
    o.clock = [this] {
      const double t = loop::wall_clock();
      mirror = t;
      return t;
    };
    return std::make_unique<AccountService>(fake.base_url(), std::move(o));
  }

  AccountService& svc() { return *service; }
  state::AccountState& state() { return *service->state(); }

  template <class T>
  T run(loop::Task<T> task) {
    return lp.run(std::move(task));
  }
  void start() { run(service->start()); }
  void close() {
    run(service->close());
    service.reset();
  }
  // Starts and signs in with the developer address.
  void sign_in() {
    start();
    // The start-up checks first, so the profile is read once, after the
    // sign-in.
    ASSERT_TRUE(until([&] { return Peer::background_tasks(*service) == 0; }));
    loop::AnyTask flow = service->sign_in_dev();
    run(wait(flow));
    ASSERT_EQ(state().status, "signed_in");
    // The profile read that follows a sign-in.
    ASSERT_TRUE(until([&] { return Peer::background_tasks(*service) == 0; }));
  }
  // One loop turn that lets worker threads be waited for in real time (a
  // sleep would let virtual time run).
  static loop::Task<void> turn() {
    std::function<void()> nothing = [] {};
    loop::Task<void> t = loop::to_thread("zorvik-test-turn", std::move(nothing));
    co_await std::move(t);
  }
  static loop::Task<void> wait(loop::AnyTask task) {
    try {
      co_await task;
    } catch (...) {
    }
  }
  // Runs the loop until `pred` holds, looking every `step` seconds
  // (bounded by loop turns, not time).
  bool until(const std::function<bool()>& pred, int turns = 3000, double step = 0.001) {
    return run([](std::function<bool()> p, int n, double s) -> loop::Task<bool> {
      for (int i = 0; i < n; ++i) {
        if (p()) co_return true;
        co_await loop::sleep(s);
      }
      co_return p();
    }(pred, turns, step));
  }
  std::size_t count(const std::string& path) const { return fake.requests_to(path).size(); }
  StoredAccount on_file() { return make_store()->load(); }
  std::string file_bytes() const { return zorvik::testing::read_file(dir / FILE_NAME); }
  double now() { return lp.wall_time(); }
};

// The error code and text a task ends with ("" when it ends normally).
template <class T>
loop::Task<std::pair<std::string, std::string>> outcome(loop::Task<T> task) {
  try {
    co_await std::move(task);
  } catch (const AccountError& e) {
    co_return std::make_pair(e.code(), std::string(e.what()));
  }
  co_return std::make_pair(std::string(), std::string());
}

}  // namespace zorvik::account::testing
