// Every fixed text and name of the status plug-in. The texts are shown as they stand; the Arabic
// ones are kept as UTF-8 bytes so that a test can compare them byte for byte.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/transfer/received_file.h"

namespace Velarn::Status {

inline constexpr std::string_view kApplicationId = "org.velarn.Velarn";
inline constexpr std::string_view kProductName = "Velarn";

// Connection state, shown in the tooltip and at the start of the state line.
inline constexpr std::string_view kStateOnline = "متصل / Online";
inline constexpr std::string_view kStateOffline = "غير متصل / Offline";
// The dot that opens the button title.
inline constexpr std::string_view kDotOnline = "\U0001F7E2";
inline constexpr std::string_view kDotOffline = "\u26AB";
// Appended to the button title while a newer version is known.
inline constexpr std::string_view kUpdateMark = " \u2191";
// Between the dot (and mark) parts of the button title: "<dot> V<mark>".
inline constexpr std::string_view kTitleSeparator = " V";
inline constexpr std::string_view kTooltipPrefix = "Velarn | ";
// Between the connection state and the application's status text on the state line.
inline constexpr std::string_view kStatusSeparator = " \u00B7 ";

inline constexpr std::string_view kOpenItem = "فتح Velarn";
inline constexpr std::string_view kStartupItem = "تشغيل مع تسجيل الدخول";
inline constexpr std::string_view kCheckItem = "فحص التحديثات";
inline constexpr std::string_view kDownloadItemPrefix = "تنزيل الإصدار ";
inline constexpr std::string_view kQuitItem = "خروج وقطع الاتصال";

inline constexpr std::string_view kLoginFailedMessage = "تعذر تغيير التشغيل مع تسجيل الدخول";
inline constexpr std::string_view kLoginFailedAdvice =
    "ثبّت التطبيق في Applications وراجع عناصر تسجيل الدخول في إعدادات النظام.";

inline constexpr std::string_view kSavePanelTitle = "حفظ الملف المستلم \u2014 Velarn";
// What the save panel proposes when the name it was given is not one a file offer could carry (the
// viewer's page falls back to the same name for a download).
inline constexpr std::string_view kFallbackSaveName = Core::kFallbackReceivedName;

// The keyring service of the remembered operator sign-in; fixed, so items stored earlier stay
// readable.
inline constexpr std::string_view kLoginService = "org.velarn.Velarn.operator-login.v1";
// Values longer than this are refused on reading.
inline constexpr std::size_t kLoginValueLimit = 4096;

// The single-instance name on the session bus and the object a second copy calls to bring this one
// forward. It is not the application id itself so that a GApplication of the same id can own that
// one.
inline constexpr std::string_view kInstanceBusName = "org.velarn.Velarn.Instance";
inline constexpr std::string_view kInstanceObjectPath = "/org/velarn/Velarn/Instance";
inline constexpr std::string_view kInstanceInterface = "org.velarn.Velarn.Instance";
inline constexpr std::string_view kInstanceOpenMethod = "Open";

// The name a tray's status-notifier watcher owns on the session bus while a tray shows status items.
inline constexpr std::string_view kTrayWatcherName = "org.kde.StatusNotifierWatcher";

// The status item's id on the bus (its object path ends in it) and the autostart entry's file name.
inline constexpr std::string_view kIndicatorId = "velarn";
inline constexpr std::string_view kAutostartFileName = "org.velarn.Velarn.desktop";

}  // namespace Velarn::Status
