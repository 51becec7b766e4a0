-- Sample rows for the local stack (scripts/run loads them after schema/): a friends' circle and a
-- team match of player 1001 with two members each, and one club of player 1002 with room cards
-- to dissolve. The players 1001, 1002 and 2001 are in config/local-players.json.
INSERT INTO club_friends (id, manage_game_user_id, name, card_number, region, `union`)
VALUES (88, 1001, '快乐麻将', 30, '3301', 0),
       (89, 1001, '周末团队赛', 0, '3301', 1),
       (90, 1002, '老友斗地主', 12, '4401', 0);
INSERT INTO club_member_friends (club_friends_id, game_user_id, `union`, is_manage)
VALUES (88, 1001, 0, 1), (88, 2001, 0, 0), (88, 2002, 0, 0),
       (89, 1001, 1, 1), (89, 2003, 1, 0),
       (90, 1002, 0, 1), (90, 2004, 0, 0);
