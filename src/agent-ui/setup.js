"use strict";

const ORIGIN = "@PRODUCTION_WEB_ORIGIN@";
const BUTTON_TEXT = "Associer cet ordinateur";
const BUSY_TEXT = "Association en cours…";
const STATUS_FAILED = "Impossible de lire l’état de l’Agent. Fermez puis relancez Novatrail Agent.";
const TEXTS = {
  idle: {
    heading: "Bienvenue dans Novatrail",
    intro: "Associez cet ordinateur à votre structure. Ensuite, tout se passe dans votre espace Novatrail.",
    footer: "Votre accès est protégé dans le coffre sécurisé de cet ordinateur.",
  },
  active: {
    heading: "Novatrail est prêt",
    intro: "Votre Agent fonctionne en arrière-plan. Vous pouvez fermer cette fenêtre.",
    footer: "Fermer cette fenêtre ne coupe pas les transferts.",
  },
};

const { invoke } = window.__TESSEL__;
const $ = (id) => document.getElementById(id);

async function refresh() {
  let state;
  try {
    state = await invoke("agent_status");
  } catch {
    $("status").textContent = STATUS_FAILED;
    return;
  }
  const active = state.active === true;
  const texts = active ? TEXTS.active : TEXTS.idle;
  $("version").textContent = "Agent " + state.version;
  $("setup").hidden = active;
  $("ready").hidden = !active;
  $("heading").textContent = texts.heading;
  $("intro").textContent = texts.intro;
  $("footer").textContent = texts.footer;
}

async function submit(event) {
  event.preventDefault();
  const button = $("connect");
  if (button.disabled) return;
  button.disabled = true;
  button.textContent = BUSY_TEXT;
  $("status").textContent = "";
  try {
    await invoke("configure", {
      origin: ORIGIN,
      api: ORIGIN,
      key: $("key").value,
      structure: $("structure").value.trim(),
    });
    $("key").value = "";
    await refresh();
  } catch (error) {
    $("status").textContent = String(error);
  } finally {
    button.disabled = false;
    button.textContent = BUTTON_TEXT;
  }
}

$("setup").addEventListener("submit", submit);
window.addEventListener("focus", refresh);
refresh();
