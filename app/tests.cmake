# The program's tests (paths relative to app/), part by part: its tests in
# headless frames, then its tests in the real window. Window tests run on an
# X display of their own; see tamsel_add_test in cmake/tamsel_test.cmake.

# The shell: the hand-over socket, the console's descriptors.
tamsel_add_test(tamsel_shell_tests
  SOURCES
    tests/shell/console_test.cpp
    tests/shell/handoff_test.cpp
  LIBRARIES tamsel_shell)

# The command-line table, its reader and what is written from it; then the
# manual page and the completion the build made, read by man, groff and bash.
tamsel_add_test(tamsel_cli_tests
  SOURCES
    tests/cli/built_documents_test.cpp
    tests/cli/command_line_test.cpp
  LIBRARIES tamsel_cli
  DEFINITIONS
    TAMSEL_MAN_PAGE="${tamsel_man_page}"
    TAMSEL_BASH_COMPLETION="${tamsel_bash_completion}"
  DEPENDS tamsel_man_page tamsel_bash_completion)

# The desktop services: tests that need no desktop session.
tamsel_add_test(tamsel_desktop_tests
  SOURCES
    tests/shell/desktop/file_dialog_test.cpp
    tests/shell/desktop/launch_test.cpp
    tests/shell/desktop/no_session_test.cpp
    tests/shell/desktop/app_menu_entry_test.cpp
    tests/shell/desktop/packaged_entry_test.cpp
  LIBRARIES tamsel_desktop PkgConfig::GIO PkgConfig::GIO_UNIX)
# Against small services of their own on a private session bus.
tamsel_add_test(tamsel_desktop_bus_tests
  SOURCES tests/shell/desktop/bus_test.cpp
  LIBRARIES tamsel_desktop PkgConfig::GIO
  SESSION_BUS)
# Against the desktop portal itself, which the private bus starts.
tamsel_add_test(tamsel_desktop_portal_tests
  SOURCES tests/shell/desktop/portal_test.cpp
  LIBRARIES tamsel_desktop PkgConfig::GIO
  DESKTOP_PORTAL)
# The notifications thread against the real notification server (dunst, an
# X client: on a display of its own) and the real desktop portal, each on a
# session bus that the test starts.
tamsel_add_test(tamsel_desktop_notification_tests
  SOURCES tests/shell/desktop/notifications_test.cpp
  LIBRARIES tamsel_desktop PkgConfig::GIO
  DISPLAY)
# The clipboard, read back with xclip. One at a time: each test talks to X
# servers it starts and stops itself.
tamsel_add_test(tamsel_desktop_x_tests
  SOURCES tests/shell/desktop/clipboard_test.cpp
  LIBRARIES tamsel_desktop PkgConfig::X11
  DISPLAY SERIAL)

# The queue, its worker threads and the settings.
tamsel_add_test(tamsel_jobs_tests
  SOURCES
    tests/jobs/queue_test.cpp
    tests/jobs/settings_test.cpp
  LIBRARIES tamsel_jobs)

# `tamsel fit`'s own rules: its options, its outcome lines, its progress.
tamsel_add_test(tamsel_fit_tests
  SOURCES tests/fit/fit_test.cpp
  LIBRARIES tamsel_fit)

# A stand-in for release 1.0.1 that ends, hangs or shows itself when told:
# the new versions of the install tests.
add_executable(tamsel_fake_release_1_0_1 tests/updater/fake_release.cpp)
target_link_libraries(tamsel_fake_release_1_0_1 PRIVATE tamsel_updater tamsel_identity_test_1_0_1 tamsel_warnings)

# The updater in process: they run as release 1.0.0 with the test key,
# against the loopback server, with the cache in a temporary folder.
tamsel_add_test(tamsel_updater_tests
  SOURCES
    tests/updater/check_test.cpp
    tests/updater/install_test.cpp
    tests/updater/schedule_test.cpp
    tests/updater/state_test.cpp
  LIBRARIES tamsel_updater tamsel_identity_test_1_0_0 tamsel_update_test_support
  DEFINITIONS
    TAMSEL_TEST_PROGRAM_1_0_0="${tamsel_stripped_program_1_0_0}"
    TAMSEL_TEST_PROGRAM_1_0_1="${tamsel_stripped_program_1_0_1}"
    TAMSEL_FAKE_RELEASE_1_0_1="$<TARGET_FILE:tamsel_fake_release_1_0_1>"
  DEPENDS tamsel_stripped_test_programs tamsel_fake_release_1_0_1
  LOOPBACK)
# End to end: test programs copied into temporary folders update themselves
# with "--update-test" from the loopback server.
tamsel_add_test(tamsel_update_e2e_tests
  SOURCES tests/updater/end_to_end_test.cpp
  LIBRARIES tamsel_updater tamsel_identity_test_1_0_0 tamsel_update_test_support
  DEFINITIONS
    TAMSEL_TEST_PROGRAM_1_0_0="${tamsel_stripped_program_1_0_0}"
    TAMSEL_TEST_PROGRAM_1_0_1="${tamsel_stripped_program_1_0_1}"
  DEPENDS tamsel_stripped_test_programs
  LOOPBACK SERIAL)
# A build without a release key refuses a newer release before it downloads
# or discards anything.
tamsel_add_test(tamsel_updater_no_key_tests
  SOURCES tests/updater/no_key_test.cpp
  LIBRARIES tamsel_updater tamsel_identity_test_no_key tamsel_update_test_support
  LOOPBACK)

# The release note and the release tool on the built program files.
tamsel_add_test(tamsel_update_program_tests
  SOURCES tests/updater/program_files_test.cpp
  LIBRARIES tamsel_update tamsel_identity_test_1_0_0 tamsel_update_test_support
  DEFINITIONS
    TAMSEL_PROGRAM="$<TARGET_FILE:tamsel>"
    TAMSEL_TEST_PROGRAM_1_0_1="$<TARGET_FILE:tamsel_test_program_1_0_1>"
    TAMSEL_RELEASE_TOOL="$<TARGET_FILE:tamsel_release_tool>"
    TAMSEL_TEST_PUBLIC_KEY="${TAMSEL_TEST_PUBLIC_KEY}"
  DEPENDS tamsel tamsel_test_program_1_0_0 tamsel_test_program_1_0_1 tamsel_release_tool
  LOOPBACK)

# The App and its view state, without a window.
tamsel_add_test(tamsel_state_tests SOURCES tests/state/app_test.cpp tests/state/copy_notices_test.cpp
  LIBRARIES tamsel_state tamsel_identity)

# Pictures of the real window are kept beside the test results; most window
# tests run one at a time: each drives a window, a clip writer and the X
# server hard.
set(tamsel_artifacts TAMSEL_ARTIFACTS="${CMAKE_BINARY_DIR}/artifacts")

# The main view's panels.
tamsel_add_test(tamsel_view_tests
  SOURCES
    tests/view/bottom_bar_test.cpp
    tests/view/destination_panel_test.cpp
    tests/view/job_card_test.cpp
    tests/view/job_list_test.cpp
    tests/view/sheet_frame_test.cpp
    tests/view/toasts_test.cpp
    tests/view/top_bar_test.cpp
    tests/view/update_question_test.cpp
  LIBRARIES tamsel_view tamsel_identity)
# The job list (a long one too) and the drag-out source.
tamsel_add_test(tamsel_job_list_live_tests
  SOURCES
    tests/view/job_list_live_test.cpp
    tests/view/long_list_live_test.cpp
    tests/view/drag_out_test.cpp
    tests/view/drag_start.cpp
    tests/view/main_view_live_test.cpp
    tests/window/x11_peer.cpp
  LIBRARIES tamsel_program tamsel_identity PkgConfig::X11
  INCLUDES tests/program/main_window tests/window
  DEFINITIONS ${tamsel_artifacts}
  DISPLAY DRAWS_WINDOW SERIAL)
# Hover texts, menus, hairlines, the list's scroll bar and toasts over a sheet.
tamsel_add_test(tamsel_window_look_live_tests
  SOURCES tests/view/window_look_live_test.cpp
  LIBRARIES tamsel_program tamsel_identity PkgConfig::HARFBUZZ PkgConfig::FRIBIDI
  INCLUDES tests/program/main_window tests/ui
  DEFINITIONS ${tamsel_artifacts}
  DISPLAY DRAWS_WINDOW SERIAL)
# A quarter of an hour of generated video, clicked through. Writing the clip
# takes minutes under the sanitizers, so only the plain build runs it.
if(NOT TAMSEL_SANITIZE)
  tamsel_add_test(tamsel_long_clip_live_tests
    SOURCES tests/view/long_clip_live_test.cpp
    LIBRARIES tamsel_program tamsel_identity
    INCLUDES tests/program/main_window
    DEFINITIONS ${tamsel_artifacts}
    DISPLAY DRAWS_WINDOW SERIAL TIMEOUT 900)
endif()

# The trim sheet's rules, its preview thread and its frames.
tamsel_add_test(tamsel_trim_tests
  SOURCES
    tests/view/trim/trim_frames_test.cpp
    tests/view/trim/trim_sheet_test.cpp
  LIBRARIES tamsel_view tamsel_identity
  INCLUDES tests/view)
tamsel_add_test(tamsel_trim_live_tests
  SOURCES tests/view/trim/trim_live_test.cpp
  LIBRARIES tamsel_program tamsel_identity
  INCLUDES tests/program/main_window tests/view
  DEFINITIONS ${tamsel_artifacts}
  DISPLAY DRAWS_WINDOW SERIAL)

# The settings sheet: its texts and its body, then the sheet in the window.
tamsel_add_test(tamsel_settings_sheet_tests
  SOURCES tests/view/settings_sheet/settings_sheet_test.cpp
  LIBRARIES tamsel_view tamsel_identity
  INCLUDES tests/view tests/shell/desktop)
tamsel_add_test(tamsel_settings_sheet_live_tests
  SOURCES tests/view/settings_sheet/settings_sheet_live_test.cpp
  LIBRARIES tamsel_program tamsel_identity tamsel_update_test_support PkgConfig::LIBPNG
  INCLUDES ${PROJECT_SOURCE_DIR}/tests/support/update tests/program/main_window tests/view tests/shell/desktop
  DEFINITIONS ${tamsel_artifacts}
  DISPLAY DRAWS_WINDOW SERIAL)

# The question about automatic update checks in the window, against the
# loopback update server.
tamsel_add_test(tamsel_update_question_live_tests
  SOURCES tests/view/update_question_live_test.cpp
  LIBRARIES tamsel_program tamsel_identity tamsel_update_test_support
  INCLUDES ${PROJECT_SOURCE_DIR}/tests/support/update tests/program/main_window tests/view
  DEFINITIONS ${tamsel_artifacts}
  DISPLAY DRAWS_WINDOW SERIAL LOOPBACK)

# The help sheet: its topics and their texts, then the sheet in the window.
tamsel_add_test(tamsel_help_sheet_tests
  SOURCES tests/view/help_sheet/help_sheet_test.cpp
  LIBRARIES tamsel_view tamsel_identity
  INCLUDES tests/view tests/shell/desktop)
tamsel_add_test(tamsel_help_sheet_live_tests
  SOURCES tests/view/help_sheet/help_sheet_live_test.cpp
  LIBRARIES tamsel_program tamsel_identity PkgConfig::LIBPNG
  INCLUDES tests/program/main_window tests/view tests/shell/desktop
  DEFINITIONS ${tamsel_artifacts}
  DISPLAY DRAWS_WINDOW SERIAL)

# The automation runner, its commands, waits and report against an App
# without a window.
tamsel_add_test(tamsel_automation_tests
  SOURCES tests/automation/automation_test.cpp
  LIBRARIES tamsel_automation tamsel_identity)
# The scripts in tests/automation/scripts run by the program itself, one at
# a time (each encodes). Not under the sanitizers: they test the program as
# shipped. A case waits for its conditions up to the tests' hang guard (ten
# minutes, an hour for the five-minute video's copies); a group's TIMEOUT,
# twenty minutes for each of its cases, lies beyond that.
if(NOT TAMSEL_SANITIZE)
  tamsel_add_test(tamsel_automation_script_tests
    SOURCES tests/automation/script_test.cpp tests/window/x11_peer.cpp
    LIBRARIES tamsel_automation tamsel_identity PkgConfig::LIBPNG PkgConfig::X11
    INCLUDES tests/window
    DEFINITIONS TAMSEL_PROGRAM="$<TARGET_FILE:tamsel>"
      TAMSEL_SCRIPTS="${CMAKE_CURRENT_SOURCE_DIR}/tests/automation/scripts"
    DEPENDS tamsel
    DISPLAY SERIAL TIMEOUT 1200 LABEL automation)
endif()

# The main window in the test process.
tamsel_add_test(tamsel_main_window_tests
  SOURCES
    tests/program/main_window/main_window_test.cpp
    tests/program/main_window/keyboard_test.cpp
    tests/program/main_window/frames_test.cpp
    tests/window/x11_peer.cpp
  LIBRARIES tamsel_program tamsel_identity PkgConfig::LIBPNG tamsel_update_test_support
  INCLUDES tests/window
  DEFINITIONS TAMSEL_PROGRAM="$<TARGET_FILE:tamsel>" ${tamsel_artifacts}
    TAMSEL_TEST_PROGRAM_1_0_1="${tamsel_stripped_program_1_0_1}"
  DEPENDS tamsel tamsel_stripped_test_programs
  DISPLAY DRAWS_WINDOW)
# Copies that end while the window is in the background, told to the real
# notification server (dunst, an X client) on a session bus the test starts;
# the window in the test process, on a display of its own.
tamsel_add_test(tamsel_notifications_live_tests
  SOURCES tests/program/main_window/notifications_test.cpp tests/window/x11_peer.cpp
  LIBRARIES tamsel_program tamsel_identity PkgConfig::X11 PkgConfig::GIO
  INCLUDES tests/program/main_window tests/view tests/window tests/shell/desktop
  DEFINITIONS ${tamsel_artifacts}
  DISPLAY DRAWS_WINDOW SERIAL)
# The program's own rules without a window: the command line, the self-test,
# the window side's start values, dock progress and close; names inside its
# sentences.
tamsel_add_test(tamsel_program_unit_tests
  SOURCES
    tests/program/app_test.cpp
    tests/program/entry_test.cpp
    tests/program/names_in_sentences_test.cpp
    tests/program/selftest_test.cpp
  LIBRARIES tamsel_program tamsel_identity)

tamsel_add_test(tamsel_ui_tests
  SOURCES
    tests/ui/icons_test.cpp
    tests/ui/shaped_text_test.cpp
    tests/ui/theme_test.cpp
    tests/ui/toolkit_test.cpp
    tests/ui/widgets_test.cpp
  LIBRARIES tamsel_ui PkgConfig::HARFBUZZ PkgConfig::FRIBIDI)

# The widget gallery (not shipped) and the tests that read its screenshots in
# a window of their own.
add_executable(tamsel_gallery tests/ui/gallery/gallery.cpp)
target_link_libraries(tamsel_gallery PRIVATE tamsel_window tamsel_ui tamsel_warnings)
target_include_directories(tamsel_gallery PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
tamsel_add_test(tamsel_gallery_tests
  SOURCES tests/ui/gallery/gallery_test.cpp
  LIBRARIES tamsel_ui PkgConfig::LIBPNG
  DEFINITIONS TAMSEL_GALLERY="$<TARGET_FILE:tamsel_gallery>"
  DEPENDS tamsel_gallery
  DISPLAY DRAWS_WINDOW)

# The program file itself, run as a script would run it. Run alone: the
# self-test checks how much of its room x264 spends, and x264 spends less
# when other processes crowd its threads.
tamsel_add_test(tamsel_program_tests
  SOURCES tests/program/program_test.cpp
  LIBRARIES tamsel_program
  DEFINITIONS TAMSEL_PROGRAM="$<TARGET_FILE:tamsel>"
  DEPENDS tamsel
  SERIAL)

# `tamsel fit`, the program file run as a script runs it, with no display:
# real copies of generated clips, its outcomes, exit codes, signals and
# progress.
tamsel_add_test(tamsel_fit_program_tests
  SOURCES tests/program/fit_program_test.cpp
  LIBRARIES tamsel_fit tamsel_shell
  DEFINITIONS TAMSEL_PROGRAM="$<TARGET_FILE:tamsel>"
  DEPENDS tamsel)

# `tamsel fit --notify` told to the real notification server (dunst, an X
# client: on a display of its own, which the program isn't given) on a
# session bus the test starts.
tamsel_add_test(tamsel_fit_notify_tests
  SOURCES tests/program/fit_notify_test.cpp
  LIBRARIES tamsel_media PkgConfig::FRIBIDI
  INCLUDES tests/shell/desktop
  DEFINITIONS TAMSEL_PROGRAM="$<TARGET_FILE:tamsel>"
  DEPENDS tamsel
  DISPLAY)

# Two starts of the program file at once: one window. One at a time: a
# test holds a start still for seconds.
tamsel_add_test(tamsel_start_tests
  SOURCES tests/program/start_test.cpp tests/window/x11_peer.cpp
  LIBRARIES tamsel_program PkgConfig::X11
  INCLUDES tests/window
  DEFINITIONS TAMSEL_PROGRAM="$<TARGET_FILE:tamsel>"
  DEPENDS tamsel
  DISPLAY SERIAL)

# The program's mark, drawn without a window.
tamsel_add_test(tamsel_window_icon_tests SOURCES tests/window/window_icon_test.cpp LIBRARIES tamsel_window)

# The files a package installs beside the program, made by tamsel_desktop_files
# and read back by the desktop's own tools (desktop-file-validate,
# appstreamcli, rsvg-convert, xmllint); the file managers' actions run as
# they run them, with the program on PATH.
tamsel_add_test(tamsel_desktop_files_tests
  SOURCES tests/package/desktop_files_test.cpp
  LIBRARIES tamsel_window tamsel_desktop tamsel_media tamsel_identity PkgConfig::LIBPNG
  DEFINITIONS TAMSEL_DESKTOP_FILES="$<TARGET_FILE:tamsel_desktop_files>"
    TAMSEL_PACKAGE_TEMPLATES="${PROJECT_SOURCE_DIR}/app/package"
    TAMSEL_PROGRAM="$<TARGET_FILE:tamsel>"
  DEPENDS tamsel_desktop_files tamsel)

# The tree a screen reader is shown, kept from frame to frame (no bus).
tamsel_add_test(tamsel_accessibility_tests SOURCES tests/window/a11y/mirror_test.cpp LIBRARIES tamsel_accessibility)
# The program file on the accessibility bus of a session of the test's own,
# read with libatspi as a screen reader reads it: one window at a time. Each
# case waits on what it reads for at most the hang guard (ten minutes); its
# TIMEOUT lies beyond that.
tamsel_add_test(tamsel_accessibility_live_tests
  SOURCES tests/window/a11y/accessibility_test.cpp
  LIBRARIES tamsel_media PkgConfig::ATSPI PkgConfig::GIO
  DEFINITIONS TAMSEL_PROGRAM="$<TARGET_FILE:tamsel>"
    TAMSEL_WITH_ACCESSIBILITY_BUS="${CMAKE_CURRENT_SOURCE_DIR}/tests/window/a11y/with_accessibility_bus.sh"
  DEPENDS tamsel
  ACCESSIBILITY_BUS SERIAL TIMEOUT 900)

# The window layer opens real windows. Each case's watchdog is the tests'
# hang guard (ten minutes); its TIMEOUT lies beyond that.
tamsel_add_test(tamsel_window_tests
  SOURCES
    tests/window/input_test.cpp
    tests/window/png_test.cpp
    tests/window/test_window.cpp
    tests/window/window_test.cpp
    tests/window/x11_peer.cpp
  LIBRARIES tamsel_window
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/tests/window
  DISPLAY DRAWS_WINDOW TIMEOUT 1200)

# The file dialogs as a user meets them: the real desktop portal (on a bus of
# the test's own) and the real zenity, on screen, typed into through xdotool;
# the program's window pressed with real keys.
tamsel_add_test(tamsel_file_dialog_live_tests
  SOURCES tests/shell/desktop/file_dialog_live_test.cpp
  LIBRARIES tamsel_program tamsel_identity
  INCLUDES tests/program/main_window tests/view
  DEFINITIONS TAMSEL_PROGRAM="$<TARGET_FILE:tamsel>" ${tamsel_artifacts}
  DEPENDS tamsel
  DISPLAY DRAWS_WINDOW SERIAL)
