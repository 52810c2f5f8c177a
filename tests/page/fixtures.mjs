// Synthetic overlay states in the shapes the program publishes: invented
// Russian names, seat numbers, and avatar addresses on hosts that exist only
// inside the browser tests.

export const AVATAR_HOST = 'https://avatars.velgora.test';
export const BROKEN_AVATAR_HOST = 'https://broken-avatars.velgora.test';
export const COVER_URL =
  'https://covers.velgora.test/assets/broadcast-covers/0a1b2c3d-0000-4000-8000-0123456789ab/' +
  '5f'.repeat(32) +
  '.jpg';

export const NAMES = [
  'Аглая Воронцова',
  'Борислав Клёнов',
  'Веста Журавлёва',
  'Гордей Ясенев',
  'Дарина Соколик',
  'Елисей Мирошин',
  'Злата Бересклет',
  'Игнат Ольховский',
  'Любава Черемшина',
  'Ярополк Тихомиров',
  'Милена Заречная',
  'Всеволод Рябинин',
];

export const LONG_NAMES = [
  'Констанция Великорецкая-Оболенская',
  'Святополк Преображенский-Заозёрный',
  'Елизавета Новодевичьева-Ростовцева',
  'Феоктист Краснопресненский',
  'Аполлинария Многогрешная-Светлова',
  'Вышеслав Широкорадов-Подгорный',
  'Евфросиния Благовещенская',
  'Мстислав Переяславцев-Дубровин',
  'Серафима Златоустовская-Белова',
  'Ростислав Верхнеднепровский',
  'Ангелина Всехсвятская-Орловская',
  'Добромир Белокаменный-Старицкий',
];

// The longest names a card shows whole (28 characters at most), of every
// shape: two long words, a hyphen, a quoted nickname, Latin, one word that
// has no break at all.
export const WHOLE_NAMES = [
  'Александра Воронцова-Дашкова',
  'Ростислав Верхнеднепровский',
  'Мария-Антуанетта Ковалевская',
  'Вера «Тихая» Преображенская',
  'Феоктист Краснопресненский',
  'Wolfgang Amadeus Mozart-Bach',
  'Евфросиния Благовещенская',
  'Тихомировтихомировтихомиров',
  'Иннокентий Новодворский',
  'Станислава Добровольская',
  'Анна',
  'Глеб Ростиславович Панин',
];

export const ROLES = ['Горожанин', 'Тень', 'Горожанин', 'Страж', 'Горожанин', 'Глава теней', 'Горожанин', 'Тень', 'Горожанин', 'Горожанин'];

export const DESIGN = { accent: '#80EDC3', cardBackground: '#101b2b', title: 'Клубный вечер · стол 1', standbyImageUrl: COVER_URL };

// One player record, keys in the order the program writes them.
export function player(seat, name, extra = {}) {
  return {
    seatNumber: seat,
    snapshotPlayerId: `p-${seat}`,
    displayName: name,
    avatarUrl: null,
    role: null,
    isAlive: true,
    fouls: 0,
    isSpeaking: false,
    isNominated: false,
    nominatedBy: [],
    ...extra,
  };
}

// A fresh projected state of `count` players with roles shown: seat 4 speaks,
// seat 7 is nominated by seats 2 and 5, seat 3 is out, fouls vary, and some
// players have pictures (one of them on a host that fails).
export function freshState({ count = 10, names = NAMES, version = 101, phase = 'day' } = {}) {
  const players = [];
  for (let seat = 1; seat <= count; seat += 1) {
    const extra = { role: ROLES[(seat - 1) % ROLES.length], fouls: seat % 5 === 0 ? 3 : seat % 3 === 0 ? 1 : 0 };
    if (seat % 2 === 1 && seat !== 9) extra.avatarUrl = `${AVATAR_HOST}/${seat}.svg`;
    if (seat === 9) extra.avatarUrl = `${BROKEN_AVATAR_HOST}/9.jpg`;
    if (seat === 3) extra.isAlive = false;
    if (seat === 4) extra.isSpeaking = true;
    if (seat === 7) Object.assign(extra, { isNominated: true, nominatedBy: ['2', '5'] });
    players.push(player(seat, names[(seat - 1) % names.length], extra));
  }
  return {
    design: { ...DESIGN },
    logoUrl: null,
    nightMode: null,
    players,
    rolesVisible: true,
    phase,
    presentationRevision: 3,
    gameId: 'g-2041',
    version,
    synthetic: false,
    stale: false,
  };
}

// The same state as the program publishes it once the data are stale.
export function redacted(state) {
  return {
    ...state,
    rolesVisible: false,
    stale: true,
    players: state.players.map((p) => ({ ...p, role: null, isSpeaking: false, isNominated: false, nominatedBy: [] })),
  };
}

// The program's invalidated form: roles and speaking go, nominations stay.
export function invalidated(state) {
  return {
    ...state,
    rolesVisible: false,
    stale: true,
    players: state.players.map((p) => ({ ...p, role: null, isSpeaking: false })),
  };
}

export const INITIAL = { version: 0, phase: 'unknown', stale: true, players: [] };
export const STARTING_INVALIDATED = {
  version: 0,
  stale: true,
  synthetic: false,
  phase: 'unknown',
  players: [],
  rolesVisible: false,
};
