# The import readers: OpenAPI (JSON and YAML), HAR and the recognition of
# formats, on the fixture documents of testdata/import.
tavolin_test(app_import_test SOURCES app_import_test.cpp DEPS tavolin::app)
