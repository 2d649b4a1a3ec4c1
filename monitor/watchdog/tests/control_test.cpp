#include <sys/stat.h>

#include "monitor/watchdog/parvenkom_apix.h"
#include "monitor/watchdog/tests/watchdog_fixture.h"
#include "platform/core/loop.h"
#include "platform/os/library.h"
#include "platform/os/registry.h"
#include "shared/path_helpers.h"

namespace {

using watchdog_test::WatchdogTest;

class ControlTest : public WatchdogTest {
 protected:
  std::string folder_ = shared::FolderOf(PAVRIX_STANDIN_CONTROL);
};

TEST_F(ControlTest, SendsQueriesFetchesAndRemovesAFileThroughTheStandInServer) {
  InstallServer("ParvenkomCtl");
  pavrix_testing::WriteFileBytes(app_ + "tmp/t.txt", "conteudo");
  monitor::TParvenkomAPIX control(folder_);
  EXPECT_EQ(control.LibraryPath(), PAVRIX_STANDIN_CONTROL);
  control.SetNomeModulo("PavrixMt");
  control.SetVersaoModuloCliente("1.0.0.1");
  control.SetRecarregaConfig(true);
  ASSERT_EQ(control.F_AbreSessao("PARVENKOM", "MONITORTEST", "KARMU"), 0);
  ASSERT_EQ(control.F_ADICIONAARQUIVO(app_ + "tmp/t.txt", "d", "A", "B", 0, 0, 0, 0, 0, 0, 0), 0);
  control.SetIdConsulta(0);
  EXPECT_EQ(control.F_CONSULTAARQUIVOS("A", "B", "t.txt", 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0),
            20);  // sent from A to B: a query for B's files from A finds nothing
  ASSERT_EQ(control.F_CONSULTAARQUIVOS("B", "A", "t.txt", 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0),
            0);
  const std::int32_t id = control.IdArquivo();
  ::mkdir((app_ + "in").c_str(), 0700);
  // The destination folder must exist first; the fetched copy keeps its name t.txt.
  ASSERT_EQ(control.F_OBTEMARQUIVO(id, app_ + "in"), 0);
  EXPECT_EQ(pavrix_testing::ReadFileBytes(app_ + "in/t.txt"), "conteudo");
  EXPECT_EQ(control.F_REMOVEARQUIVO(id), 0);
  // Removing the same id a second time fails, so removal cannot simply be repeated.
  EXPECT_NE(control.F_REMOVEARQUIVO(id), 0);
  EXPECT_EQ(control.F_FechaSessao(), 0);
  const auto log = ControlLog();
  EXPECT_EQ(watchdog_test::CountContaining(log, "NomeModulo=PavrixMt"), 1);
  EXPECT_EQ(watchdog_test::CountContaining(log, "RecarregaConfig=true"), 1);
  EXPECT_EQ(watchdog_test::CountContaining(log, "KARMU"), 0);  // never written by the stand-in
}

TEST_F(ControlTest, AFailedCallRaisesWhileAResultCodeIsReturned) {
  // The open call returns code 7 and the close call throws. A result code comes back as the return
  // value, while a thrown failure becomes EOleError with PVX_E_FAIL and the method's name in its
  // text.
  pavrix_testing::ScopedEnv faults("PAVRIX_STANDIN_CONTROL", "open=code:7,close=throw");
  monitor::TParvenkomAPIX control(folder_);
  EXPECT_EQ(control.F_AbreSessao("C", "U", "S"), 7);
  try {
    (void)control.F_FechaSessao();
    FAIL() << "no exception";
  } catch (const monitor::EOleError& e) {
    EXPECT_EQ(e.Status(), PVX_E_FAIL);
    EXPECT_NE(std::string(e.what()).find("F_FechaSessao"), std::string::npos);
  }
}

TEST_F(ControlTest, AControlThatCannotBeCreatedRaises) {
  {
    pavrix_testing::ScopedEnv faults("PAVRIX_STANDIN_CONTROL", "create=throw");
    // Construction itself throws when creating the control fails. The inner block limits the fault
    // to this one construction.
    EXPECT_THROW(monitor::TParvenkomAPIX control(folder_), monitor::EOleError);
  }
  // Not in the monitor's folder: never searched for elsewhere.
  EXPECT_THROW(monitor::TParvenkomAPIX control(app_), monitor::EOleError);
  // Not registered.
  ASSERT_TRUE(platform::RegistryDeleteKey(platform::RegistryRoot::kClassesRoot,
                                          "CLSID\\{26832664-F5C5-11D6-9FA2-0040332DD3CE}")
                  .ok());
  // Once the class registration is deleted, construction fails even from the right folder.
  EXPECT_THROW(monitor::TParvenkomAPIX control(folder_), monitor::EOleError);
}

TEST_F(ControlTest, AHangingCallReturnsWhenCancelledFromATimerOfTheSameThread) {
  // The open call blocks until it is cancelled and then returns 41.
  pavrix_testing::ScopedEnv faults("PAVRIX_STANDIN_CONTROL", "open=hang:41");
  monitor::TParvenkomAPIX control(folder_);
  platform::Timer cancel;
  cancel.SetInterval(60000);
  int fired = 0;
  cancel.OnTimer = [&] {
    ++fired;
    // Disabling the timer before cancelling keeps it from firing again, so fired must end at
    // exactly 1. The call can only return because the timer's handler runs on this thread while
    // F_AbreSessao waits.
    cancel.SetEnabled(false);
    control.CancelaOperacao();
  };
  cancel.SetEnabled(true);
  EXPECT_EQ(control.F_AbreSessao("C", "U", "S"), 41);
  EXPECT_EQ(fired, 1);
}

}  // namespace
