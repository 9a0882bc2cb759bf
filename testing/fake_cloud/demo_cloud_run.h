// Points a run of the real program at a demo cloud: the service, the pages,
// the file host, analytics, the test CA, the platform and its statistics all
// answer on loopback.
#pragma once

#include "testing/fake_cloud/demo_cloud.h"
#include "testing/program_runner/program_runner.h"

namespace vxtest {

inline void PointAtDemoCloud(ProgramRunner& run, DemoCloud& cloud) {
  run.SetEnv("VANTORIX_API_URL", cloud.service().BaseUrl());
  run.SetEnv("VANTORIX_H5_URL", cloud.service().BaseUrl());
  run.SetEnv("VANTORIX_FILE_HOST_URL", cloud.service().BaseUrl());
  run.SetEnv("VANTORIX_ANALYTICS_URL", cloud.service().Url(FakeService::kAnalyticsPath));
  run.SetEnv("VANTORIX_CA_FILE", cloud.platform().ca_file());
  run.SetEnv("VANTORIX_SDK_URL", cloud.platform().BaseUrl());
  run.SetEnv("VANTORIX_STATS_URL", cloud.platform().BaseUrl());
}

}  // namespace vxtest
