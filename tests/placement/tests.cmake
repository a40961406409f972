# Where the manager's windows and message boxes appear on the headless screen.
quillmere_add_test(placement_tests ui SOURCES placement/WindowPlacementTest.cpp LIBS quillmere_service)
