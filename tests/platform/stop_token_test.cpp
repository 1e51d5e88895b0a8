#include "platform/stop_token.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <future>

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;

// Far longer than any test may take: only a stop ends such a wait.
constexpr auto kLongWait = 600s;
// A wide margin for the stop to be seen, yet a tenth of the wait it cuts.
constexpr auto kSeen = 60s;

TEST(StopToken, CutsAPauseUnderWay) {
  StopToken stop;
  EXPECT_TRUE(stop.pause(1ms));
  auto paused = std::async(std::launch::async, [&] { return stop.pause(kLongWait); });
  stop.request_stop();
  ASSERT_EQ(paused.wait_for(kSeen), std::future_status::ready);
  EXPECT_FALSE(paused.get());
  EXPECT_FALSE(stop.pause(kLongWait));
}

TEST(StopToken, CutsAReadFromASilentPeer) {
  // Listening but never accepting: the connection is made by the backlog, and nothing is ever
  // written to it.
  Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
  const Poco::Net::SocketAddress address("127.0.0.1", silent.address().port());
  StopToken stop;
  Poco::Net::StreamSocket socket(address.family());
  auto read = std::async(std::launch::async, [&] {
    const CutOnStop cut(stop, socket);
    socket.connect(address, Poco::Timespan(60, 0));
    socket.setReceiveTimeout(Poco::Timespan(kLongWait.count(), 0));
    char byte = 0;
    return socket.receiveBytes(&byte, 1);
  });
  // The read may not have begun yet: whenever it begins, the stop still ends it.
  stop.request_stop();
  ASSERT_EQ(read.wait_for(kSeen), std::future_status::ready);
  try {
    EXPECT_LE(read.get(), 0);
  } catch (const std::exception&) {
    // A watch begun after the stop refuses to begin.
  }
}

TEST(StopToken, RefusesAWatchAfterTheStopUntilReArmed) {
  StopToken stop;
  Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
  stop.request_stop();
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_THROW({ const CutOnStop watch(stop, socket); }, StopRequested);
  stop.rearm();
  EXPECT_FALSE(stop.stop_requested());
  EXPECT_NO_THROW({ const CutOnStop watch(stop, socket); });
  EXPECT_TRUE(stop.pause(1ms));
}

}  // namespace
}  // namespace tavrin::platform
