/*
 * Works out the main display's rectangle by sending RandR requests in batches, collecting the
 * replies into a ScreenLayout and letting ChooseMainDisplay pick from it. Each read starts from
 * the size given at construction and refines it with whatever replies arrive, so a failed request
 * only leaves less detail. Whether RandR is usable is settled on the first read and remembered in
 * support_ for later ones. A lost connection is the one failure that raises an error.
 */
#include "platform/x11/main_display.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/errors.h"

namespace Velarn::Platform::X11 {

namespace {

// XCB allocates replies with malloc, so they must be released with free, not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// A reply, or null when the request failed (its error is dropped: a failed RandR request leaves the
// whole screen, which is always capturable).
template <typename T, typename Cookie>
Reply<T> Take(xcb_connection_t* connection, Cookie cookie,
              T* (*reply)(xcb_connection_t*, Cookie, xcb_generic_error_t**)) {
  // A failed request yields a null reply and an allocated error; on success error stays null and
  // freeing it does nothing.
  xcb_generic_error_t* error = nullptr;
  Reply<T> result(reply(connection, cookie, &error));
  std::free(error);
  return result;
}

}  // namespace

MainDisplayQuery::MainDisplayQuery(xcb_connection_t* connection, std::uint32_t root, int width,
                                   int height)
    : connection_(connection), root_(root), width_(width), height_(height) {}

void MainDisplayQuery::Prefetch(xcb_connection_t* connection) {
  xcb_prefetch_extension_data(connection, &xcb_randr_id);
}

Rect MainDisplayQuery::Read() {
  const auto lost = [this] { return xcb_connection_has_error(connection_) != 0; };
  if (lost()) throw Core::IoError("The X display connection was lost.");
  ScreenLayout layout;
  layout.width = width_;
  layout.height = height_;
  // Captured before support_ changes below, because the version request further down also depends
  // on it.
  const bool first = support_ == Support::kUnknown;
  if (first) {
    // This reply belongs to XCB's own cache, so it is not wrapped in Reply and must not be freed.
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection_, &xcb_randr_id);
    support_ = randr && randr->present ? Support::kUsable : Support::kUnusable;
  }
  if (support_ == Support::kUsable) {
    // The version is told once per connection; it travels with the first query's requests.
    std::optional<xcb_randr_query_version_cookie_t> version;
    if (first) version = xcb_randr_query_version(connection_, 1, 3);
    // All requests go out before the first reply is awaited; taking a reply between them would add
    // a round trip.
    const auto geometry_cookie = xcb_get_geometry(connection_, root_);
    const auto primary_cookie = xcb_randr_get_output_primary(connection_, root_);
    const auto resources_cookie = xcb_randr_get_screen_resources_current(connection_, root_);
    if (version) {
      const auto reply = Take(connection_, *version, xcb_randr_query_version_reply);
      // Versions 1.3 and 2.0 pass, 1.2 does not; a missing reply also rules RandR out for later
      // reads.
      if (!reply || reply->major_version < 1 ||
          (reply->major_version == 1 && reply->minor_version < 3)) {
        support_ = Support::kUnusable;
      }
    }
    // The root window follows the screen's size as RandR changes it.
    if (const auto geometry = Take(connection_, geometry_cookie, xcb_get_geometry_reply)) {
      layout.width = geometry->width;
      layout.height = geometry->height;
    }
    // Taken even if the version was just rejected, so no reply already asked for stays queued in
    // the connection.
    const auto primary = Take(connection_, primary_cookie, xcb_randr_get_output_primary_reply);
    const auto resources =
        Take(connection_, resources_cookie, xcb_randr_get_screen_resources_current_reply);
    if (support_ == Support::kUsable && resources) {
      const xcb_randr_output_t* outputs =
          xcb_randr_get_screen_resources_current_outputs(resources.get());
      const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
      const xcb_timestamp_t timestamp = resources->config_timestamp;
      // Every output's details first, then every CRTC's in use: two round trips in all.
      std::vector<xcb_randr_get_output_info_cookie_t> output_cookies;
      for (int i = 0; i < count; ++i) {
        output_cookies.push_back(xcb_randr_get_output_info(connection_, outputs[i], timestamp));
      }
      std::vector<Reply<xcb_randr_get_output_info_reply_t>> infos;
      for (const auto cookie : output_cookies) {
        infos.push_back(Take(connection_, cookie, xcb_randr_get_output_info_reply));
      }
      // Stays index-aligned with outputs: if the first is off and the second lit, this holds an
      // empty entry, then a cookie.
      std::vector<std::optional<xcb_randr_get_crtc_info_cookie_t>> crtc_cookies;
      for (const auto& info : infos) {
        crtc_cookies.push_back(info && info->crtc != XCB_NONE
                                   ? std::optional(xcb_randr_get_crtc_info(connection_, info->crtc,
                                                                           timestamp))
                                   : std::nullopt);
      }
      for (int i = 0; i < count; ++i) {
        ScreenLayout::Output output;
        // Without a primary reply no output is marked, and the choice falls back to the whole
        // screen.
        output.primary = primary && outputs[i] == primary->output;
        if (crtc_cookies[i]) {
          const auto crtc = Take(connection_, *crtc_cookies[i], xcb_randr_get_crtc_info_reply);
          if (crtc && crtc->mode != XCB_NONE) {
            output.crtc = Rect{static_cast<double>(crtc->x), static_cast<double>(crtc->y),
                               static_cast<double>(crtc->width), static_cast<double>(crtc->height)};
          }
        }
        layout.outputs.push_back(output);
      }
    }
  }
  // Checked again because a connection that breaks midway only yields null replies, which would
  // otherwise pass for a RandR failure and return the whole screen.
  if (lost()) throw Core::IoError("The X display connection was lost.");
  return ChooseMainDisplay(layout);
}

}  // namespace Velarn::Platform::X11
