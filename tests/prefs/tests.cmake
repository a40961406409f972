quillmere_add_test(named_tests unit
  SOURCES prefs/NamedTest.cpp
  LIBS quillmere_common)

quillmere_add_test(preferences_tests unit
  SOURCES prefs/PreferencesTest.cpp
  LIBS quillmere_service)

quillmere_add_test(crash_report_tests unit
  SOURCES prefs/CrashReportTest.cpp
  LIBS quillmere_service)
