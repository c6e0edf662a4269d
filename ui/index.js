// Inline scripts are not allowed by the page's policy, so the page's one script lives here.
(async () => {
  const out = document.getElementById("etapi");
  try {
    const status = await window.__TORVANE__.invoke("etapi_status", {});
    out.textContent = status === true ? "running" : "stopped";
  } catch (error) {
    out.textContent = "not available in this build";
  }
})();
