# The manager's connect prompts, answered by the headless responder.
quillmere_add_test(prompt_tests ui
  SOURCES prompts/PromptsTest.cpp
  LIBS quillmere_service)
