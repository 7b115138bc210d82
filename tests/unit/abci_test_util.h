// Shared pieces of the ABCI server tests: a small application whose answers show which request
// they belong to, and a blocking socket-transport client.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "abci/application.h"
#include "abci/framing.h"
#include "log/log.h"

namespace norvask::abci::testing {

// Info answers data "fake"; CheckTx answers its tx length as code; DeliverTx echoes the tx as
// data; Query fails on the paths "throw" (std::exception), "panic" (log::PanicFault) and
// "throw-int" (not a std::exception), and otherwise echoes its data as value. CheckTx of a tx
// starting with "slow" lingers so that overlapping calls become likely; a tx "meet" waits until
// a second "meet" call is in progress, which only overlapping calls can achieve. Answers of `big`
// bytes: Query on the path "big" (its value), CheckTx and DeliverTx of the tx "big" (their data)
// and LoadSnapshotChunk (its chunk); ListSnapshots answers `snapshots`. While HoldReads is in
// force, the read-only calls (Info, Query, ListSnapshots, LoadSnapshotChunk) wait in the
// application until ReleaseReads, as a search waits on a slow cluster. CheckTx of the tx "throw"
// throws.
class FakeApp : public Application {
 public:
  pb::ResponseInfo Info(const pb::RequestInfo&) override {
    Track t(*this);
    holdRead();
    pb::ResponseInfo r;
    r.set_data("fake");
    r.set_last_block_height(7);
    return r;
  }
  pb::ResponseSetOption SetOption(const pb::RequestSetOption&) override { return {}; }
  pb::ResponseQuery Query(const pb::RequestQuery& req) override {
    Track t(*this);
    holdRead();
    if (req.path() == "throw") throw std::runtime_error("boom");
    if (req.path() == "panic") throw log::PanicFault{"kaboom"};
    if (req.path() == "throw-int") throw 42;
    pb::ResponseQuery r;
    r.set_value(req.path() == "big" ? std::string(big, 'v') : req.data());
    r.set_height(5);
    return r;
  }
  pb::ResponseCheckTx CheckTx(const pb::RequestCheckTx& req) override {
    Track t(*this);
    if (req.tx() == "throw") throw std::runtime_error("boom in CheckTx");
    pb::ResponseCheckTx r;
    r.set_code(static_cast<uint32_t>(req.tx().size()));
    if (req.tx().starts_with("slow")) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (req.tx() == "meet") r.set_log(meet() ? "met" : "alone");
    if (req.tx() == "big") r.set_data(std::string(big, 'c'));
    return r;
  }
  pb::ResponseInitChain InitChain(const pb::RequestInitChain&) override { return {}; }
  pb::ResponseBeginBlock BeginBlock(const pb::RequestBeginBlock&) override { return {}; }
  pb::ResponseDeliverTx DeliverTx(const pb::RequestDeliverTx& req) override {
    Track t(*this);
    pb::ResponseDeliverTx r;
    r.set_data(req.tx() == "big" ? std::string(big, 'd') : req.tx());
    return r;
  }
  pb::ResponseEndBlock EndBlock(const pb::RequestEndBlock&) override { return {}; }
  pb::ResponseCommit Commit() override {
    Track t(*this);
    pb::ResponseCommit r;
    r.set_data("\x01\x02");
    return r;
  }
  pb::ResponseListSnapshots ListSnapshots(const pb::RequestListSnapshots&) override {
    holdRead();
    pb::ResponseListSnapshots r;
    for (const pb::Snapshot& s : snapshots) *r.add_snapshots() = s;
    return r;
  }
  pb::ResponseOfferSnapshot OfferSnapshot(const pb::RequestOfferSnapshot&) override { return {}; }
  pb::ResponseLoadSnapshotChunk LoadSnapshotChunk(const pb::RequestLoadSnapshotChunk&) override {
    holdRead();
    pb::ResponseLoadSnapshotChunk r;
    r.set_chunk(std::string(big, 'k'));
    return r;
  }
  pb::ResponseApplySnapshotChunk ApplySnapshotChunk(
      const pb::RequestApplySnapshotChunk&) override {
    return {};
  }

  // Read-only calls from now on wait until ReleaseReads (at most 10 s, so that a server that
  // holds its other calls behind them fails a test instead of hanging it).
  void HoldReads() {
    std::lock_guard lock(hold_mu_);
    holding_ = true;
  }
  void ReleaseReads() {
    std::lock_guard lock(hold_mu_);
    holding_ = false;
    hold_cv_.notify_all();
  }
  // Waits (at most 10 s) until a read-only call waits in the application; false if none came.
  bool ReadHeld() {
    std::unique_lock lock(hold_mu_);
    return hold_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return held_ > 0; });
  }
  // Read-only calls waiting in the application now.
  int ReadsHeld() {
    std::lock_guard lock(hold_mu_);
    return held_;
  }

  std::atomic<int> calls{0};
  std::atomic<int> max_in_flight{0};
  // Set before the server starts, only read afterwards.
  size_t big = 0;
  std::vector<pb::Snapshot> snapshots;

 private:
  struct Track {
    explicit Track(FakeApp& a) : app(a) {
      ++app.calls;
      int now = ++app.in_flight;
      int seen = app.max_in_flight.load();
      while (now > seen && !app.max_in_flight.compare_exchange_weak(seen, now)) {
      }
    }
    ~Track() { --app.in_flight; }
    FakeApp& app;
  };

  // True when another "meet" call arrives while this one waits. The wait is bounded so that a
  // server that serialises calls fails the test instead of hanging it.
  bool meet() {
    std::unique_lock lock(meet_mu_);
    if (++meeting_ == 2) {
      meet_cv_.notify_all();
      return true;
    }
    return meet_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return meeting_ >= 2; });
  }

  void holdRead() {
    std::unique_lock lock(hold_mu_);
    if (!holding_) return;
    ++held_;
    hold_cv_.notify_all();
    hold_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !holding_; });
    --held_;
  }

  std::atomic<int> in_flight{0};
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool holding_ = false;  // guarded by hold_mu_
  int held_ = 0;          // guarded by hold_mu_
  std::mutex meet_mu_;
  std::condition_variable meet_cv_;
  int meeting_ = 0;
};

inline pb::Request EchoReq(std::string m) {
  pb::Request r;
  r.mutable_echo()->set_message(std::move(m));
  return r;
}
inline pb::Request FlushReq() {
  pb::Request r;
  r.mutable_flush();
  return r;
}
inline pb::Request InfoReq() {
  pb::Request r;
  r.mutable_info()->set_version("0.34.24");
  return r;
}
inline pb::Request CheckTxReq(std::string tx) {
  pb::Request r;
  r.mutable_check_tx()->set_tx(std::move(tx));
  return r;
}
inline pb::Request DeliverTxReq(std::string tx) {
  pb::Request r;
  r.mutable_deliver_tx()->set_tx(std::move(tx));
  return r;
}
inline pb::Request QueryReq(std::string path) {
  pb::Request r;
  r.mutable_query()->set_path(std::move(path));
  r.mutable_query()->set_data("q");
  return r;
}
inline pb::Request CommitReq() {
  pb::Request r;
  r.mutable_commit();
  return r;
}
inline pb::Request BeginBlockReq() {
  pb::Request r;
  r.mutable_begin_block()->mutable_header()->set_height(1);
  return r;
}
inline pb::Request EndBlockReq() {
  pb::Request r;
  r.mutable_end_block()->set_height(1);
  return r;
}
inline pb::Request ListSnapshotsReq() {
  pb::Request r;
  r.mutable_list_snapshots();
  return r;
}
inline pb::Request LoadSnapshotChunkReq() {
  pb::Request r;
  r.mutable_load_snapshot_chunk()->set_height(1);
  return r;
}

inline std::string Frames(const std::vector<pb::Request>& reqs) {
  std::string out;
  for (const auto& r : reqs) AppendFrame(out, r);
  return out;
}

// A blocking client of the socket transport. Reads give up after a while so that a server that
// never answers fails the test rather than hanging it.
class Client {
 public:
  explicit Client(const std::string& address) : socket_(io_) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    if (address.starts_with("unix://")) {
      socket_.connect(asio::local::stream_protocol::endpoint(address.substr(7)), ec);
    } else {
      std::string hp = address.substr(address.find("://") + 3);
      auto colon = hp.rfind(':');
      asio::ip::tcp::endpoint ep(asio::ip::make_address(hp.substr(0, colon)),
                                 static_cast<unsigned short>(std::stoi(hp.substr(colon + 1))));
      socket_.connect(ep, ec);
    }
    EXPECT_FALSE(ec) << "connect " << address << ": " << ec.message();
    timeval tv{20, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void SendRaw(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  void Send(const std::vector<pb::Request>& reqs) { SendRaw(Frames(reqs)); }

  // The next `n` responses; fewer when the connection ends first (a test failure).
  std::vector<pb::Response> Receive(size_t n) {
    std::vector<pb::Response> out;
    while (out.size() < n) {
      auto frame = decoder_.Next();
      if (!frame) {
        ADD_FAILURE() << "bad frame from server: " << frame.error().Message();
        return out;
      }
      if (*frame) {
        pb::Response r;
        EXPECT_TRUE(r.ParseFromArray((*frame)->data(), static_cast<int>((*frame)->size())));
        out.push_back(std::move(r));
        continue;
      }
      if (!readMore()) {
        ADD_FAILURE() << "connection ended after " << out.size() << " of " << n << " responses";
        return out;
      }
    }
    return out;
  }

  // Round trip of one request with its Flush; the response to the request.
  pb::Response Call(const pb::Request& req) {
    Send({req, FlushReq()});
    auto rs = Receive(2);
    if (rs.size() != 2) return {};
    EXPECT_TRUE(rs[1].has_flush());
    return rs[0];
  }

  // True when the server closes the connection (end of stream or reset) before sending any
  // further response.
  bool ClosedByServer() {
    char buf[256];
    boost::system::error_code ec;
    size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
    if (n > 0) ADD_FAILURE() << "unexpected " << n << " bytes from server";
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

 private:
  bool readMore() {
    char buf[4096];
    boost::system::error_code ec;
    size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
    if (ec) return false;
    decoder_.Feed(std::string_view(buf, n));
    return true;
  }

  boost::asio::io_context io_;
  boost::asio::generic::stream_protocol::socket socket_;
  FrameDecoder decoder_;
};

// A unique, short unix socket path (sun_path holds 108 bytes).
inline std::string TempSocketPath(std::string_view tag) {
  static std::atomic<int> counter{0};
  return "/tmp/norvask-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter++) + ".sock";
}

}  // namespace norvask::abci::testing
