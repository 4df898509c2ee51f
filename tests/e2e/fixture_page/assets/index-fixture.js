// A stand-in page for building and testing the shell before the real page
// exists: shows whether the bridge is there and the application's name.
const root = document.getElementById("root");
const line = (text) => {
  const p = document.createElement("p");
  p.textContent = text;
  root.appendChild(p);
  return p;
};
line("Corvane Launcher");
const status = line("bridge: " + (window.__SHELL__ ? "present" : "missing"));
if (window.__SHELL__) {
  window.__SHELL__.invoke("core:app.version").then(
    (v) => (status.textContent += ", version " + v),
    (e) => (status.textContent += ", error " + e));
}
