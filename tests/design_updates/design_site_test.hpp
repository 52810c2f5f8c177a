#pragma once

// The setting of the update checker's cases: the local design site over
// TLS, a storage root for the design store, and a scratch folder for the
// releases a case makes and publishes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "design/renderer_updates.hpp"
#include "fakes/design_site/design_site.hpp"
#include "support/release_maker.hpp"
#include "support/temp_dir.hpp"

namespace velgora::testing {

class DesignSiteTest : public ::testing::Test {
 protected:
  void SetUp() override { site.start_tls(); }

  // Downloads from the site's origin, trusting its authority; the product's
  // bounds unless a case sets its own.
  DownloadOptions site_options() const {
    DownloadOptions o;
    o.origin = site.origin();
    o.ca_file = site.ca_file();
    return o;
  }
  // The checker's fetch through `download` with `o`.
  static RendererUpdates::Fetch fetch_with(const DownloadOptions& o) {
    return [o](const std::string& url, std::uintmax_t limit, const std::atomic<bool>& stop) {
      return download(url, limit, stop, o);
    };
  }
  // What the site was asked for, in order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : site.requests()) out.push_back(request.target);
    return out;
  }

  TempDir root;
  TempDir work;
  DesignSite site;
};

}  // namespace velgora::testing
