#pragma once
// A signed-in account with minutes left that hands out relay access tokens
// of its own making: it lets the engine open relay sessions against the fake
// live server (which then plays the relay) without the account service.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "zorvik/control/controller_parts.h"
#include "zorvik/gemini/providers.h"

namespace zorvik::testing {

class SignedInAccount final : public control::AccountService, public gemini::TokenSource {
 public:
  explicit SignedInAccount(std::int64_t balance_ms = 3'600'000) {
    record->status = "signed_in";
    record->email = "player@example.com";
    record->balanceMs = balance_ms;
    record->remainingMs = balance_ms;
    record->updatedAt = 1.0;
  }

  // --- the account service -------------------------------------------------
  std::shared_ptr<control::AccountState> state() override { return record; }
  bool signed_in() const override { return record->status == "signed_in"; }
  loop::Task<void> start() override { co_return; }
  loop::Task<bool> refresh() override {
    std::lock_guard l(m_);
    ++refreshes_;
    co_return true;
  }
  void start_pairing() override {}
  void cancel_flow(bool) override {}
  void sign_in_google() override {}
  void sign_in_dev() override {}
  loop::Task<void> sign_out() override {
    record->status = "signed_out";
    co_return;
  }
  loop::Task<void> remove_device(std::string) override { co_return; }
  loop::Task<void> close() override { co_return; }
  gemini::TokenSource* token_source() override { return this; }

  // --- the token source ----------------------------------------------------
  bool ready() override { return signed_in(); }
  loop::Task<std::string> access_token(double) override { co_return current_token(); }
  void invalidate(const std::string& token) override {
    std::lock_guard l(m_);
    invalidated_.push_back(token);
    if (token == token_locked()) ++generation_;
  }

  // The token handed out now: "relay-token-1", then "-2" after it was
  // invalidated, and so on.
  std::string current_token() const {
    std::lock_guard l(m_);
    return token_locked();
  }
  std::vector<std::string> invalidated() const {
    std::lock_guard l(m_);
    return invalidated_;
  }
  int refreshes() const {
    std::lock_guard l(m_);
    return refreshes_;
  }

  std::shared_ptr<control::AccountState> record = std::make_shared<control::AccountState>();

 private:
  std::string token_locked() const { return "relay-token-" + std::to_string(generation_); }
  mutable std::mutex m_;
  int generation_ = 1;
  int refreshes_ = 0;
  std::vector<std::string> invalidated_;
};

}  // namespace zorvik::testing
