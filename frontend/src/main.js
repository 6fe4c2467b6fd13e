// Placeholder page until the user interface lands: shows what GetInfo
// answers, then how many routes ListRoutes lists, and counts the events
// that arrive.
import "./style.css";
import { call, on, mode } from "./bridge.js";

const info = document.getElementById("info");
const events = document.getElementById("events");
const routes = document.getElementById("routes");
let requests = 0;

on("request", () => {
  requests++;
  events.textContent = `${requests} request${requests === 1 ? "" : "s"} logged since the page loaded`;
});
on("upnp", (status) => {
  document.body.dataset.upnp = status?.state ?? "";
});

call("GetInfo")
  .then((result) => {
    info.textContent = JSON.stringify(result, null, 2);
    return call("ListRoutes");
  })
  .then((list) => {
    routes.textContent = `${list.length} route${list.length === 1 ? "" : "s"}`;
    document.body.dataset.loaded = mode;
  })
  .catch((err) => {
    info.textContent = err.message;
    info.classList.add("error");
  });
