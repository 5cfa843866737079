// A test-support table whose ReportResult slot records each report, bound to
// gTestSupport for the test's duration; for calling a test's run routine
// without the service.
#pragma once

#include <vector>

#include "test_support.h"

class ReportRecorder {
 public:
  // One ReportResult call.
  struct Report {
    UINTN Value;
    UINT32 Kind;
    UINT32 Code;
    bool operator==(const Report &Other) const {
      return Value == Other.Value && Kind == Other.Kind && Code == Other.Code;
    }
  };

  ReportRecorder();
  ~ReportRecorder();
  ReportRecorder(const ReportRecorder &) = delete;
  ReportRecorder &operator=(const ReportRecorder &) = delete;

  const std::vector<Report> &Reports() const;

 private:
  TEST_SUPPORT_PROTOCOL Table_ = {};
};
