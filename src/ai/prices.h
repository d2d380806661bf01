// The price book: the public model price list (US dollars per token), downloaded through the
// GitHub mirrors, checked, reduced to chat models and cached in prices.json; refreshed in the
// background once a week or on request (one download at a time), and looked up by provider and
// model. Also the cost of one reply under a price.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/types.h"
#include "base/context.h"

namespace qv::dl {
class Client;
}

namespace qv::ai {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Tier {
  int64_t from = 0;
  double input = 0, output = 0;
  std::optional<double> cache_read, cache_write, reasoning;
};

struct Price {
  std::string provider;
  double input = 0, output = 0;
  std::optional<double> cache_read, cache_write, reasoning;
  std::vector<Tier> tiers;
  double Cost(const Usage& u) const;
};

struct PriceStatus {
  std::string updated;
  int64_t count = 0;
  bool fetching = false;
  std::string error;
};
OJson ToJson(const PriceStatus& s);

qv::Result<std::map<std::string, Price>> ParsePrices(std::string_view bytes);
bool ValidPrice(const Price& p);
// Creates the parent folder and replaces the file (mode 0644), never over a read-only one.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes);

class PriceBook {
 public:
  PriceBook(std::filesystem::path path, std::shared_ptr<dl::Client> http,
            std::vector<std::string> urls, Clock now);
  ~PriceBook();

  std::optional<Price> Lookup(const std::string& provider, const std::string& model);
  PriceStatus Status();
  void MaybeRefresh();
  qv::Status Refresh(const Context& ctx);

 private:
  struct Run {
    bool done = false;
    std::optional<Error> err;
  };
  void LoadLocked();
  std::optional<Error> Fetch(const Context& ctx);
  void Finish(const std::shared_ptr<Run>& run, std::optional<Error> err);

  std::filesystem::path path_;
  std::shared_ptr<dl::Client> http_;
  std::vector<std::string> urls_;
  Clock now_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool loaded_ = false;
  std::optional<std::map<std::string, Price>> entries_;
  std::chrono::system_clock::time_point fetched_{}, last_try_{};
  std::string last_err_;
  bool running_ = false;
  std::shared_ptr<Run> run_;
  std::stop_source stop_;
  std::vector<std::jthread> workers_;
};

}  // namespace qv::ai
