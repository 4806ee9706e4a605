// Entry point of the update utility. It has no console output and its exit status is always 0:
// what the actions did is seen in the agent, the message-box log and the event log.
#include <exception>
#include <string>

#include "platform/com.h"
#include "update/updateservice.h"

int main(int argc, char** argv) {
  try {
    CUpdateServiceFactory factory(argc, argv);
    factory.Run();
  } catch (const tarn::platform::ComError& error) {
    // A failing agent call ends the run: the service is already gone, no further action runs.
    ReportRunEvent(DescribeComError(error));
  } catch (const std::exception& error) {
    ReportRunEvent(std::string("Update Service run failed: ") + error.what());
  }
  return 0;
}
