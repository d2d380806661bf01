// The Mojang fakes behind a test CA, with the program's outgoing requests sent to them and the CA
// trusted for as long as the object lives. Tests that include this put qv_testfakes in their DEPS.
#pragma once

#include <utility>

#include "fixtures/fakes/fake_http.h"
#include "fixtures/fakes/mojang_fake.h"
#include "fixtures/fakes/test_ca.h"

namespace qv::testsupport {

struct RoutedMojang {
  explicit RoutedMojang(fakes::MojangOptions options = {})
      : mojang(ca, std::move(options)),
        route("QUARVANE_CONNECT_TO", mojang.ConnectTo()),
        trust("QUARVANE_CA_FILE", ca.CaPem().string()) {}

  fakes::TestCa ca;
  fakes::MojangFake mojang;
  fakes::ScopedEnv route;
  fakes::ScopedEnv trust;
};

}  // namespace qv::testsupport
