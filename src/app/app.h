#pragma once

// The application shell: the App whose operations the page calls, the one
// registry of those operations (name -> JSON arguments -> JSON result or an
// error message), the event hub that carries "request" and "upnp" to every
// attached page, and the two transports that connect a page to them:
//
//   window   (GTK 3 + WebKitGTK 4.1)   RunWindow
//   headless (loopback HTTP + SSE)     StartHeadlessBridge
//
//   page --call--> transport --worker thread--> Registry::Call -> App::Op
//   (SendRequest, Replay: Registry::CallAsync -> App::*Async, answered
//   from the server's threads; the bridge's worker is not held)
//   Server::OnEntry --> EventHub::PublishEntry --> Subscription
//   forwarding --> EventHub::Publish --> Subscription
//        --every 50 ms, one batch--> transport --> page
//
// No GTK type appears here; only window_gtk.cpp sees GTK.
//
// The module's public header: one header per concern, all included here.
//   info.h        Problem, SaveResult, Info and their JSON
//   checks.h      the script and response-body checks
//   scripts.h     the default handler of a new route and the seeded "Hello"
//   export.h      the export document and the file it is written to
//   import.h      the documents ImportRoutes reads: Tavolin, OpenAPI, HAR
//   dialogs.h     the file dialogs as the operations see them
//   operations.h  the App
//   registry.h    the registry of operations
//   call_envelope.h  a call as both transports carry it, and its reader
//   events.h      the event hub and a page's subscription
//   page.h        the packed page
//   window.h      the window transport and its module's loader
//   bridge.h      the headless bridge
//   command_line.h  the command line and the usage text
//   routes_file.h   the routes file of a headless run (--routes)
//   file_watch.h    watching that file for changes
//   health_command.h  `tavolin health`: a running Tavolin's health
// Included by their users alone: startup.h (the core's start-up and
// shutdown: main.cpp, the operations), datadir.h (where the database
// lives), yaml.h and url_path.h (the import readers) and bridge_impl.h (the
// headless bridge's parts).

#include "app/bridge.h"
#include "app/call_envelope.h"
#include "app/checks.h"
#include "app/command_line.h"
#include "app/dialogs.h"
#include "app/events.h"
#include "app/export.h"
#include "app/file_watch.h"
#include "app/health_command.h"
#include "app/import.h"
#include "app/info.h"
#include "app/operations.h"
#include "app/page.h"
#include "app/registry.h"
#include "app/routes_file.h"
#include "app/scripts.h"
#include "app/window.h"
