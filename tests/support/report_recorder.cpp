// A recording ReportResult slot behind gTestSupport.
#include "tests/support/report_recorder.h"

#include "testsupport/test_support_client.h"

namespace {

std::vector<ReportRecorder::Report> gReports;

// The ReportResult slot: appends the report to gReports.
EFI_STATUS EFIAPI RecordReport(UINTN Value, UINT32 Kind, UINT32 Code) {
  gReports.push_back({Value, Kind, Code});
  return EFI_SUCCESS;
}

}  // namespace

ReportRecorder::ReportRecorder() {
  gReports.clear();
  Table_.Slot[TS_SLOT_REPORT_RESULT] = reinterpret_cast<VOID *>(&RecordReport);
  gTestSupport = &Table_;
}

ReportRecorder::~ReportRecorder() {
  gTestSupport = nullptr;
  gReports.clear();
}

const std::vector<ReportRecorder::Report> &ReportRecorder::Reports() const { return gReports; }
