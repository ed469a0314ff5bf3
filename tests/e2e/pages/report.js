// Sends what the page saw to its own server, which records it for the test.
function report(data) {
  return fetch("/report", { method: "POST", body: JSON.stringify(data) });
}
function settle(promise) {
  return Promise.resolve()
    .then(() => promise)
    .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
}
