// Service start, stop and status through the platform's service manager, on a test service
// installed in this test process's own platform folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "monitor/coordination/tests/coordination_fixture.h"
#include "platform/service/service_manager.h"
#include "shared/product_constants.h"

namespace monitor_test {
namespace {

constexpr const char* kService = "CoordTestSvc";

class ServiceTransactionTest : public CoordinationTest {
 protected:
  void SetUp() override {
    StartMonitor();
    shared::ServiceNames().ServerServiceName = kService;
  }
  void TearDown() override {
    std::unique_ptr<platform::ServiceManager> manager;
    if (platform::OpenServiceManager(&manager).ok()) (void)manager->DeleteService(kService);
  }

  void Install(std::vector<std::string> args = {}) {
    std::unique_ptr<platform::ServiceManager> manager;
    ASSERT_TRUE(platform::OpenServiceManager(&manager).ok());
    platform::ServiceConfig c;
    c.name = kService;
    c.display_name = "Coordination test service";
    c.binary_path = PAVRIX_TEST_SERVICE_PATH;
    c.arguments = std::move(args);
    c.start_type = platform::ServiceStartType::kOnDemand;
    std::unique_ptr<platform::Service> service;
    const platform::Status st = manager->CreateService(c, &service);
    ASSERT_TRUE(st.ok()) << st.message();
  }

  static std::vector<std::uint8_t> Named(const std::string& name) {
    return PayloadBuilder(81).Text(0, name, 80).bytes;
  }
  static void ExpectError(const ClientReply& r, std::uint16_t code, int error,
                          const std::string& text) {
    ASSERT_TRUE(r.arrived);
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.status, 'E');
    EXPECT_EQ(r.ErrorCode(), error);
    EXPECT_EQ(r.Text(), text);
  }
  std::uint32_t StateByStatus() {
    const ClientReply r = Transact(2052, {});
    EXPECT_EQ(r.status, '1');
    EXPECT_EQ(r.payload.size(), 28u);
    return r.payload.size() == 28 ? static_cast<std::uint32_t>(I32At(r.payload, 4)) : 0;
  }
};

TEST_F(ServiceTransactionTest, StartStatusAndStopOfTheServersService) {
  Install();
  // An empty payload and an empty name both mean the server's service.
  ClientReply r = Transact(2038, {});
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ(r.status, '1');
  EXPECT_TRUE(r.payload.empty());

  r = Transact(2052, {});
  ASSERT_EQ(r.payload.size(), 28u);
  EXPECT_EQ(static_cast<std::uint32_t>(I32At(r.payload, 0)), platform::kServiceWin32OwnProcess);
  EXPECT_EQ(I32At(r.payload, 4), 4);

  ExpectError(Transact(2038, Named("")), 2038, 48, "Erro - Service ja estah rodando");
  r = Transact(2039, Named(kService));
  EXPECT_EQ(r.status, '1');
  EXPECT_EQ(StateByStatus(), 1u);
  ExpectError(Transact(2039, {}), 2039, 49, "Erro - Service nao estah rodando");
}

TEST_F(ServiceTransactionTest, MissingServiceAndMissingManager) {
  ExpectError(Transact(2038, Named("NoSuchService")), 2038, 47, "Erro - Service nao instalado");
  ExpectError(Transact(2039, {}), 2039, 47, "Erro - Service nao instalado");
  ClientReply r = Transact(2052, {});
  EXPECT_EQ(r.status, '1');
  EXPECT_EQ(r.payload, std::vector<std::uint8_t>(28, 0));

  platform::ScopedServiceManagerFactory unavailable([](std::unique_ptr<platform::ServiceManager>*) {
    return platform::Status(platform::kErrorAccessDenied, "service manager refused");
  });
  ExpectError(Transact(2038, {}), 2038, 46, "Erro - Gerenciamento Service nao disponível");
  r = Transact(2052, {});
  std::vector<std::uint8_t> expected(28, 0);
  expected[4] = 255;
  EXPECT_EQ(r.payload, expected);
}

TEST_F(ServiceTransactionTest, SecondOperationDuringAStartIsBlocked) {
  const std::string gate = File("gate");
  std::filesystem::create_directory(gate);
  Install({"--gate", gate});
  const int port = port_;
  const auto [first, second] = OnClient([port, gate] {
    ProtocolClient c1, c2;
    c1.Connect(port);
    c1.SendBytes(RequestBytes(2038, {}));
    // While the first start waits for the service, the monitor still serves others.
    c2.Connect(port);
    c2.SendBytes(RequestBytes(2039, {}));
    ClientReply blocked = ReadReply(c2, false, 20000);
    pavrix_testing::WriteFileBytes(gate + "/go1", "");
    pavrix_testing::WriteFileBytes(gate + "/go2", "");
    return std::make_pair(ReadReply(c1, false, 60000), blocked);
  });
  ExpectError(second, 2039, 56, "Erro - Operação Bloqueada");
  ASSERT_TRUE(first.arrived);
  EXPECT_EQ(first.status, '1');
  EXPECT_EQ(StateByStatus(), 4u);
}

}  // namespace
}  // namespace monitor_test
